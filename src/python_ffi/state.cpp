// The module's process-wide state record.
#include "python_ffi/state.h"

namespace tarvik::python_ffi {

ModuleState& module_state() {
  static ModuleState state;
  return state;
}

}  // namespace tarvik::python_ffi
