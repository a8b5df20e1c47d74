#include "ui/accessibility_win32.h"

#include <oleacc.h>

#include <atomic>
#include <utility>
#include <vector>

#include "platform/wide.h"

namespace kavrel {
namespace {

// IAccessible, a COM interface of the system's, has no virtual destructor and cannot get one: a COM
// object ends itself in Release (here a delete of this final class), never through the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class WindowAccessible final : public IAccessible {
 public:
  WindowAccessible(AccessibleItems items, HWND hwnd) : items_(std::move(items)) {
    void* standard = nullptr;
    if (SUCCEEDED(CreateStdAccessibleObject(hwnd, OBJID_CLIENT, IID_IAccessible, &standard)))
      standard_.reset(static_cast<IAccessible*>(standard));
  }

  void disconnect() {
    items_ = nullptr;
    standard_.reset();
  }

  // IUnknown
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // All three interfaces share one pointer, which keeps the object's COM identity the same
    // whichever of them is asked for.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IAccessible) {
      *out = static_cast<IAccessible*>(this);
      // This reference belongs to the caller, who must release it.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because no member may be read after `delete this`.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // IDispatch: not offered.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // IAccessible
  HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override {
    if (!standard_) return CO_E_OBJNOTCONNECTED;
    return standard_.get()->get_accParent(parent);
  }
  HRESULT STDMETHODCALLTYPE get_accChildCount(long* count) override {
    if (!count) return E_POINTER;
    const auto items = current_items();
    if (!items) return CO_E_OBJNOTCONNECTED;
    *count = static_cast<long>(items->size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accChild(VARIANT child, IDispatch** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    AccessibleItem item;
    const HRESULT found = lookup(child, item);
    return FAILED(found) ? found : S_FALSE;  // the children are simple elements
  }
  HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
    if (!name) return E_POINTER;
    *name = nullptr;
    if (is_self(child)) return standard_ ? standard_.get()->get_accName(child, name) : CO_E_OBJNOTCONNECTED;
    AccessibleItem item;
    if (const HRESULT found = lookup(child, item); FAILED(found)) return found;
    if (!item.is_text) return S_FALSE;  // images carry no label
    const std::wstring text = utf8_to_wide(item.name);
    *name = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    if (is_self(child)) return standard_ ? standard_.get()->get_accValue(child, value) : CO_E_OBJNOTCONNECTED;
    return DISP_E_MEMBERNOTFOUND;
  }
  HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* out) override {
    return none(child, out);
  }
  HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
    if (!role) return E_POINTER;
    if (is_self(child)) return standard_ ? standard_.get()->get_accRole(child, role) : CO_E_OBJNOTCONNECTED;
    AccessibleItem item;
    if (const HRESULT found = lookup(child, item); FAILED(found)) return found;
    role->vt = VT_I4;
    role->lVal = item.is_text ? ROLE_SYSTEM_STATICTEXT : ROLE_SYSTEM_GRAPHIC;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
    if (!state) return E_POINTER;
    if (is_self(child)) return standard_ ? standard_.get()->get_accState(child, state) : CO_E_OBJNOTCONNECTED;
    AccessibleItem item;
    if (const HRESULT found = lookup(child, item); FAILED(found)) return found;
    state->vt = VT_I4;
    state->lVal = STATE_SYSTEM_READONLY;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* out) override { return none(child, out); }
  HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, long* topic) override {
    if (file) *file = nullptr;
    if (topic) *topic = 0;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* out) override {
    return none(child, out);
  }
  HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override {
    if (!standard_) return CO_E_OBJNOTCONNECTED;
    return standard_.get()->get_accFocus(focus);
  }
  HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
    if (!selection) return E_POINTER;
    selection->vt = VT_EMPTY;
    return S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* out) override {
    return none(child, out);
  }
  HRESULT STDMETHODCALLTYPE accSelect(long, VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT child) override {
    if (!x || !y || !w || !h) return E_POINTER;
    if (is_self(child)) return standard_ ? standard_.get()->accLocation(x, y, w, h, child) : CO_E_OBJNOTCONNECTED;
    AccessibleItem item;
    if (const HRESULT found = lookup(child, item); FAILED(found)) return found;
    *x = item.screen_rect.left;
    *y = item.screen_rect.top;
    *w = item.screen_rect.right - item.screen_rect.left;
    *h = item.screen_rect.bottom - item.screen_rect.top;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accNavigate(long direction, VARIANT start, VARIANT* end) override {
    if (!end) return E_POINTER;
    end->vt = VT_EMPTY;
    const auto items = current_items();
    if (!items) return CO_E_OBJNOTCONNECTED;
    const long count = static_cast<long>(items->size());
    long target = 0;
    const long from = is_self(start) ? 0 : start.lVal;
    switch (direction) {
      case NAVDIR_FIRSTCHILD: target = is_self(start) && count > 0 ? 1 : 0; break;
      case NAVDIR_LASTCHILD: target = is_self(start) && count > 0 ? count : 0; break;
      case NAVDIR_NEXT: target = !is_self(start) && from < count ? from + 1 : 0; break;
      case NAVDIR_PREVIOUS: target = !is_self(start) && from > 1 ? from - 1 : 0; break;
      default:
        if (is_self(start) && standard_) return standard_.get()->accNavigate(direction, start, end);
        return S_FALSE;
    }
    if (target == 0) return S_FALSE;
    end->vt = VT_I4;
    end->lVal = target;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* out) override {
    if (!out) return E_POINTER;
    out->vt = VT_EMPTY;
    const auto items = current_items();
    if (!items) return CO_E_OBJNOTCONNECTED;
    // Topmost first: the items are in drawing order.
    for (std::size_t i = items->size(); i >= 1; --i) {
      const RECT& r = (*items)[i - 1].screen_rect;
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) {
        out->vt = VT_I4;
        out->lVal = static_cast<long>(i);
        return S_OK;
      }
    }
    return standard_ ? standard_.get()->accHitTest(x, y, out) : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

 private:
  // CHILDID_SELF is 0, the one integer id that never names a child.
  static bool is_self(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }

  // Nothing once disconnected or once the window is gone.
  std::optional<std::vector<AccessibleItem>> current_items() const {
    return items_ ? items_() : std::nullopt;
  }

  // The child `child` names (1-based), or an error for a bad id.
  HRESULT lookup(const VARIANT& child, AccessibleItem& item) const {
    if (child.vt != VT_I4) return E_INVALIDARG;
    const auto items = current_items();
    if (!items) return CO_E_OBJNOTCONNECTED;
    if (child.lVal < 1 || child.lVal > static_cast<long>(items->size())) return E_INVALIDARG;
    item = (*items)[static_cast<std::size_t>(child.lVal - 1)];
    return S_OK;
  }

  // The shared answer for string properties that neither the window nor its children offer: a null
  // string and S_FALSE. Any integer id is accepted without checking it against the list.
  HRESULT none(const VARIANT& child, BSTR* out) const {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (child.vt != VT_I4) return E_INVALIDARG;
    return S_FALSE;
  }

  std::atomic<ULONG> refs_{1};
  AccessibleItems items_;
  UniqueComPtr<IAccessible> standard_;
};
#pragma GCC diagnostic pop

}  // namespace

UniqueComPtr<IUnknown> create_window_accessible(AccessibleItems items, HWND hwnd) {
  return UniqueComPtr<IUnknown>(static_cast<IAccessible*>(new WindowAccessible(std::move(items), hwnd)));
}

void disconnect_window_accessible(IUnknown* accessible) {
  // The casts undo those made at creation and are unchecked, so `accessible` must be a pointer
  // that create_window_accessible returned and that still holds a reference.
  static_cast<WindowAccessible*>(static_cast<IAccessible*>(accessible))->disconnect();
}

}  // namespace kavrel
