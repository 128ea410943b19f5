/*
 * Each element setting asked for is compared with the last request for it, and a repeat is
 * dropped. A new one is made at once until setRunning is called, and afterwards waits in a list
 * that apply takes over whole. One recursive mutex guards the lists, while the atomic pending_
 * lets apply return without locking when nothing waits. Ownership of each GValue passes into set,
 * which either stores it or unsets it on every path.
 */
#include "input/ChainChanges.h"

#include <cstring>

namespace tolvan {
namespace {

bool sameValue(const GValue& a, const GValue& b) {
  if (G_VALUE_TYPE(&a) != G_VALUE_TYPE(&b)) return false;
  if (G_VALUE_HOLDS(&a, GST_TYPE_CAPS)) {
    const GstCaps* x = gst_value_get_caps(&a);
    const GstCaps* y = gst_value_get_caps(&b);
    // Two null caps are equal; a null and a non-null one differ.
    return x == y || (x && y && gst_caps_is_strictly_equal(x, y));
  }
  if (G_VALUE_HOLDS_ENUM(&a)) return g_value_get_enum(&a) == g_value_get_enum(&b);
  if (G_VALUE_HOLDS_INT(&a)) return g_value_get_int(&a) == g_value_get_int(&b);
  return gst_value_compare(&a, &b) == GST_VALUE_EQUAL;
}

bool sameSetting(const GstElement* element, const char* property, const GstElement* otherElement,
                 const char* otherProperty) {
  return element == otherElement && std::strcmp(property, otherProperty) == 0;
}

}  // namespace

// Both lists own their values, so changes still waiting are released here without being made.
ChainChanges::~ChainChanges() {
  for (auto* list : {&asked_, &waiting_}) {
    for (Change& change : *list) g_value_unset(&change.value);
  }
}

void ChainChanges::setRunning() {
  std::lock_guard lock(mutex_);
  running_ = true;
}

void ChainChanges::set(GstElement* element, const char* property, GValue& value) {
  std::lock_guard lock(mutex_);
  Change* asked = nullptr;
  for (Change& change : asked_) {
    if (sameSetting(change.element, change.property, element, property)) asked = &change;
  }
  bool same = false;
  if (asked) {
    // Compared with the last request, not the element, which lags while a change waits. With left
    // at 10, asking for 20 and then 10 before a frame must replace the waiting 20; the element's
    // own 10 would make the second request look like a repeat.
    same = sameValue(asked->value, value);
  } else {
    GValue current = G_VALUE_INIT;
    g_value_init(&current, G_VALUE_TYPE(&value));
    g_object_get_property(G_OBJECT(element), property, &current);
    same = sameValue(current, value);
    g_value_unset(&current);
  }
  if (same) {
    g_value_unset(&value);
    return;
  }
  if (asked) {
    g_value_unset(&asked->value);
  } else {
    asked_.push_back(Change{element, property, G_VALUE_INIT});
    asked = &asked_.back();
  }
  // A separate copy, because the original is unset or handed to the waiting list below.
  g_value_init(&asked->value, G_VALUE_TYPE(&value));
  g_value_copy(&value, &asked->value);

  if (!running_) {
    g_object_set_property(G_OBJECT(element), property, &value);
    g_value_unset(&value);
    return;
  }
  for (Change& change : waiting_) {
    if (sameSetting(change.element, change.property, element, property)) {
      g_value_unset(&change.value);
      // A plain struct copy moves the contents, so `value` must not be unset afterwards. pending_
      // is already true while an entry waits.
      change.value = value;  // takes it
      return;
    }
  }
  waiting_.push_back(Change{element, property, value});
  pending_ = true;
}

void ChainChanges::setCaps(GstElement* filter, GstCaps* caps) {
  GValue value = G_VALUE_INIT;
  g_value_init(&value, GST_TYPE_CAPS);
  g_value_take_boxed(&value, caps);
  set(filter, "caps", value);
}

void ChainChanges::setMargins(GstElement* element, int32_t left, int32_t right, int32_t top,
                              int32_t bottom) {
  // Held across all four calls so that one frame gets all the margins; set locks the same mutex
  // again, which needs it to be recursive.
  auto hold = this->hold();
  const std::pair<const char*, int32_t> margins[] = {
      {"left", left}, {"right", right}, {"top", top}, {"bottom", bottom}};
  for (const auto& [property, margin] : margins) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_INT);
    g_value_set_int(&value, margin);
    set(element, property, value);
  }
}

void ChainChanges::setEnum(GstElement* element, const char* property, const char* nick) {
  GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
  if (!spec || !G_IS_PARAM_SPEC_ENUM(spec)) return;
  auto* values = static_cast<GEnumClass*>(g_type_class_ref(spec->value_type));
  const GEnumValue* found = g_enum_get_value_by_nick(values, nick);
  // An unknown nick leaves the setting as it is, without an error.
  if (found) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, spec->value_type);
    g_value_set_enum(&value, found->value);
    set(element, property, value);
  }
  g_type_class_unref(values);
}

void ChainChanges::setShared(std::shared_ptr<std::atomic<bool>> target, bool value) {
  write(SharedWrite{std::move(target), nullptr, value ? 1.0 : 0.0});
}

void ChainChanges::setShared(std::shared_ptr<std::atomic<double>> target, double value) {
  write(SharedWrite{nullptr, std::move(target), value});
}

void ChainChanges::write(SharedWrite write) {
  std::lock_guard lock(mutex_);
  if (!running_) {
    write.make();
    return;
  }
  writes_.push_back(std::move(write));
  pending_ = true;
}

void ChainChanges::SharedWrite::make() const {
  if (flag) *flag = value != 0.0;
  if (number) *number = value;
}

void ChainChanges::apply() {
  if (!pending_.load()) return;
  std::unique_lock lock(mutex_, std::try_to_lock);
  // pending_ stays true here, so the next call tries again.
  if (!lock.owns_lock()) return;
  std::vector<Change> changes;
  changes.swap(waiting_);
  std::vector<SharedWrite> writes;
  writes.swap(writes_);
  pending_ = false;
  // Unlocked before the properties are set, so the main loop can queue further changes meanwhile;
  // those raise pending_ again.
  lock.unlock();

  for (Change& change : changes) {
    g_object_set_property(G_OBJECT(change.element), change.property, &change.value);
    g_value_unset(&change.value);
  }
  // In the order asked: the last write of a target wins.
  for (const SharedWrite& write : writes) write.make();
  // Counts batches, not changes: four margins and one shared write taken together add 1.
  if (!changes.empty() || !writes.empty()) made_.fetch_add(1);
}

}  // namespace tolvan
