// A set of lambdas as one visitor for std::visit: each alternative of a variant gets its own
// handler, and a variant that gains an alternative no handler takes fails to compile.
#pragma once

namespace kavrel {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace kavrel
