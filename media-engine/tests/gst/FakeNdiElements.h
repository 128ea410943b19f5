// Element factories under the NDI plugin's element names, registered for one
// scope, so the NDI diagnosis can be tried on a machine without the plugin.
#pragma once

#include <gst/gst.h>

#include <cstdlib>

#include <string>
#include <vector>

namespace tolvan::test {

class FakeNdiElements {
 public:
  explicit FakeNdiElements(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& name : names_) gst_element_register(nullptr, name.c_str(), GST_RANK_NONE, GST_TYPE_BIN);
  }
  ~FakeNdiElements() {
    for (const auto& name : names_) {
      GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name.c_str());
      if (!feature) continue;
      gst_registry_remove_feature(gst_registry_get(), feature);
      gst_object_unref(feature);
    }
  }
  FakeNdiElements(const FakeNdiElements&) = delete;
  FakeNdiElements& operator=(const FakeNdiElements&) = delete;

 private:
  std::vector<std::string> names_;
};

// Sets or unsets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace tolvan::test
