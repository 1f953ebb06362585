#include "platform/test_hooks.h"

namespace twinsweep {

TestHooks& Hooks() {
  static TestHooks hooks;
  return hooks;
}

}  // namespace twinsweep
