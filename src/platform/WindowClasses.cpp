#include "platform/WindowClasses.h"

#include <map>
#include <mutex>
#include <string>

namespace platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, WindowProcedure> procedures;
};

// Never destroyed: a window may still be made or looked up while the
// process runs its static destructors.
Registry& Classes() {
  static auto* registry = new Registry;
  return *registry;
}

}  // namespace

bool AddWindowClass(const char* className, WindowProcedure procedure) {
  Registry& classes = Classes();
  std::lock_guard lock(classes.mutex);
  return classes.procedures.emplace(className, procedure).second;
}

void RemoveWindowClass(const char* className) {
  Registry& classes = Classes();
  std::lock_guard lock(classes.mutex);
  classes.procedures.erase(className);
}

WindowProcedure WindowClassProcedure(const char* className) {
  Registry& classes = Classes();
  std::lock_guard lock(classes.mutex);
  auto found = classes.procedures.find(className);
  return found == classes.procedures.end() ? nullptr : found->second;
}

}  // namespace platform
