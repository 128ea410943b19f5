#include "gst/DeviceListing.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tolvan {
namespace {

// A provider's devices, and the providers it hides; empty when it could not
// be reached.
struct Answer {
  GstDeviceProvider* provider = nullptr;  // held
  GList* devices = nullptr;               // held
  std::vector<std::string> hides;
};

// The providers for `classes`, held, in the order a device monitor adds
// them for one filter per class.
std::vector<GstDeviceProvider*> providersFor(std::initializer_list<const char*> classes) {
  std::vector<GstDeviceProvider*> providers;
  // Every provider ranked above none, as the monitor takes them.
  GList* factories = gst_device_provider_factory_list_get_device_providers(
      static_cast<GstRank>(GST_RANK_NONE + 1));
  for (const char* klass : classes) {
    for (GList* item = factories; item; item = item->next) {
      auto* factory = GST_DEVICE_PROVIDER_FACTORY(item->data);
      if (!gst_device_provider_factory_has_classes(factory, klass)) continue;
      GstDeviceProvider* provider = gst_device_provider_factory_get(factory);
      if (!provider) continue;
      if (std::find(providers.begin(), providers.end(), provider) != providers.end()) {
        gst_object_unref(provider);
        continue;
      }
      providers.push_back(provider);
    }
  }
  gst_plugin_feature_list_free(factories);
  return providers;
}

Answer ask(GstDeviceProvider* provider) {
  Answer answer;
  answer.provider = provider;
  if (gst_device_provider_can_monitor(provider)) {
    // While started it holds its devices' list; its stop lets go of all
    // its start opened, and a start that fails undoes itself.
    if (!gst_device_provider_start(provider)) return answer;
    answer.devices = gst_device_provider_get_devices(provider);
    gst_device_provider_stop(provider);
  } else {
    answer.devices = gst_device_provider_get_devices(provider);
  }
  gchar** hidden = gst_device_provider_get_hidden_providers(provider);
  for (gchar** name = hidden; name && *name; ++name) answer.hides.emplace_back(*name);
  g_strfreev(hidden);
  return answer;
}

bool hidden(GstDeviceProvider* provider, const std::vector<Answer>& answers) {
  GstDeviceProviderFactory* factory = gst_device_provider_get_factory(provider);
  if (!factory) return false;
  const std::string name = GST_OBJECT_NAME(factory);
  return std::any_of(answers.begin(), answers.end(), [&](const Answer& answer) {
    return std::find(answer.hides.begin(), answer.hides.end(), name) != answer.hides.end();
  });
}

bool wanted(GstDevice* device, std::initializer_list<const char*> classes) {
  GstCaps* caps = gst_device_get_caps(device);
  if (!caps) return false;
  gst_caps_unref(caps);
  return std::any_of(classes.begin(), classes.end(),
                     [&](const char* klass) { return gst_device_has_classes(device, klass); });
}

}  // namespace

ListedDevices::ListedDevices(ListedDevices&& other) noexcept
    : devices_(std::exchange(other.devices_, {})) {}

ListedDevices& ListedDevices::operator=(ListedDevices&& other) noexcept {
  if (this != &other) {
    release();
    devices_ = std::exchange(other.devices_, {});
  }
  return *this;
}

ListedDevices::~ListedDevices() { release(); }

void ListedDevices::release() {
  for (GstDevice* device : devices_) gst_object_unref(device);
  devices_.clear();
}

ListedDevices listDevices(std::initializer_list<const char*> classes) {
  std::vector<Answer> answers;
  for (GstDeviceProvider* provider : providersFor(classes)) answers.push_back(ask(provider));

  ListedDevices out;
  for (Answer& answer : answers) {
    const bool skip = hidden(answer.provider, answers);
    for (GList* item = answer.devices; item; item = item->next) {
      GstDevice* device = GST_DEVICE(item->data);
      if (!skip && wanted(device, classes)) out.add(GST_DEVICE(gst_object_ref(device)));
    }
    g_list_free_full(answer.devices, gst_object_unref);
    gst_object_unref(answer.provider);
  }
  return out;
}

}  // namespace tolvan
