#include "internal/input/tailer/factory.h"

#include <utility>

#include "base/sprintf.h"
#include "internal/input/demo/tailer.h"
#include "internal/input/docker/tailer.h"
#include "internal/input/file/tailer.h"
#include "internal/input/net/tailer.h"

namespace mv::input {

namespace {

// Each kind's constructor returns its own tailer type; the factory hands out the interface.
template <typename Made>
base::Result<std::unique_ptr<Tailer>> AsTailer(Made made) {
  if (!made) return base::Fail(made.error());
  return std::unique_ptr<Tailer>(std::move(*made));
}

// Types whose tailers are not in this build yet.
constexpr std::string_view kNotBuilt[] = {
    types::kSourceExec,     types::kSourceK8sEvent,        types::kSourceWinEvent,
    types::kSourceEventHub, types::kSourceMVPortCollector,
};

}  // namespace

base::Result<std::unique_ptr<Tailer>> NewTailer(types::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs) {
  (void)attrs;  // only the event hub tailer takes it
  if (def.Type == types::kSourceFile || def.Type == types::kSourceECS ||
      def.Type == types::kSourceK8s) {
    return AsTailer(file::NewTailer(std::move(def), std::move(ing)));
  }
  if (def.Type == types::kSourcePort) return AsTailer(net::NewTailer(def, std::move(ing)));
  if (def.Type == types::kSourceDemo) {
    return AsTailer(demo::NewTailer(std::move(def), std::move(ing)));
  }
  if (def.Type == types::kSourceDocker) {
    return AsTailer(docker::NewTailer(std::move(def), std::move(ing)));
  }
  for (std::string_view t : kNotBuilt) {
    if (def.Type == t) {
      return base::Fail(base::Sprintf("no tailer for source type %q in this build yet", def.Type));
    }
  }
  return base::Fail(std::string(kUnsupportedSourceType));
}

}  // namespace mv::input
