// Each input's entry into the production pipeline: its appsrc, fed by the
// frame bridge, a tee, and one plain branch per built picture; and taking all
// of it out again.
#include "production/ProductionEngine.h"

#include "production/ProductionInternal.h"

namespace tolvan {

using namespace production_detail;

bool ProductionEngine::attachBranch(Input& input, bool start, PipelineError& error) {
  if (!production_) {
    error = PipelineError{"STATE_CHANGE_FAILED", "Production is not running", "", "", "", true};
    return false;
  }
  ManagedPipeline& p = *production_;
  const std::string prefix = branchPrefix(static_cast<uint32_t>(input.number));

  input.appsrc = p.add("appsrc", (prefix + "appsrc").c_str(), error, [](GstElement* appsrc) {
    gst_util_set_object_arg(G_OBJECT(appsrc), "format", "time");
    g_object_set(appsrc, "is-live", TRUE, "do-timestamp", FALSE, "block", FALSE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(appsrc), "leaky-type")) {
      gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
      g_object_set(appsrc, "max-buffers", static_cast<guint64>(2), nullptr);
    }
  });
  if (!input.appsrc) return false;
  p.countAppsrcDrops(input.appsrc, "input:" + input.id);

  input.tee = p.add("tee", (prefix + "tee").c_str(), error);
  if (!input.tee || !p.link(input.appsrc, input.tee, error)) return false;
  g_object_set(input.tee, "allow-not-linked", TRUE, nullptr);

  for (OutputIndex o : builtOutputs()) {
    if (!addBranch(input, o, false, error, false)) return false;
  }
  for (auto& rect : input.placed) rect = {-1, -1, -1, -1};

  if (start) {
    // Downstream first: nothing receives data before what follows it runs.
    std::vector<GstElement*> order;
    for (const auto& list : input.branches) {
      for (const Branch& branch : list) {
        order.insert(order.end(), branch.chain.rbegin(), branch.chain.rend());
        order.push_back(branch.queue);
      }
    }
    order.push_back(input.tee);
    order.push_back(input.appsrc);
    for (GstElement* element : order) {
      if (!gst_element_sync_state_with_parent(element)) {
        error = PipelineError{"STATE_CHANGE_FAILED",
                              "Could not start input " + input.id + "'s branch in production",
                              GST_OBJECT_NAME(element), "", "", true};
        return false;
      }
    }
  }

  input.frameBridge->attach(input.appsrc, p.pipeline);
  applyAlphas();
  return true;
}

void ProductionEngine::detachBranch(Input& input) {
  if (input.frameBridge) input.frameBridge->detach();
  std::vector<GstElement*> elements{input.appsrc, input.tee};
  for (size_t o = 0; o < input.branches.size(); ++o) {
    GstElement* compositor = outputs_[o].compositor;
    for (Branch& branch : input.branches[o]) {
      // The pad goes first: a branch blocked on its compositor pad is let go,
      // so stopping its queue never waits for the compositor.
      if (branch.pad && compositor) gst_element_release_request_pad(compositor, branch.pad);
      elements.push_back(branch.queue);
      elements.insert(elements.end(), branch.chain.begin(), branch.chain.end());
      if (branch.border) {
        for (GstPad* pad : branch.border->pads()) {
          if (pad && compositor) gst_element_release_request_pad(compositor, pad);
        }
        const std::vector<GstElement*>& border = branch.border->elements();
        elements.insert(elements.end(), border.begin(), border.end());
      }
    }
    input.branches[o].clear();
  }
  if (production_) {
    // Counted no longer, but what it dropped stays in the pipeline's total.
    if (input.appsrc) production_->uncountAppsrcDrops(input.appsrc);
    removeElements(production_->pipeline, elements);
  }
  input.appsrc = nullptr;
  input.tee = nullptr;
  for (auto& rect : input.placed) rect = {-1, -1, -1, -1};
}

}  // namespace tolvan
