// Whether the process runs under Wine, where some Windows calls answer differently (Wine's
// WinHTTP, for one, carries at most 2,147,483,647 bytes in one answer).
#pragma once

namespace kavrel {

// True when ntdll exports wine_get_version, as Wine's ntdll does and Windows' never does.
bool running_under_wine();

}  // namespace kavrel
