#pragma once
// Managed state of the store area, made on first use.
#include <memory>

#include "core/app.hpp"

namespace qarn::store_detail {

template <class T>
std::shared_ptr<T> state_of(App& app) {
  if (auto s = app.state<T>()) return s;
  app.manage(std::make_shared<T>());  // a racing caller may have placed it first
  return app.state<T>();
}

}  // namespace qarn::store_detail
