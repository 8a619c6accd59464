#include "internal/input/tailer/factory.h"

#include <utility>

#include "base/sprintf.h"
#include "internal/input/file/tailer.h"

namespace mv::input {

namespace {

base::Result<std::unique_ptr<Tailer>> NewFileTailer(types::SourceDef def,
                                                    std::shared_ptr<types::Ingester> ing) {
  auto t = file::NewTailer(std::move(def), std::move(ing));
  if (!t) return base::Fail(t.error());
  return std::unique_ptr<Tailer>(std::move(*t));
}

// Types whose tailers are not in this build yet.
constexpr std::string_view kNotBuilt[] = {
    types::kSourcePort,     types::kSourceExec,
    types::kSourceDemo,     types::kSourceDocker,
    types::kSourceK8sEvent, types::kSourceWinEvent,
    types::kSourceEventHub, types::kSourceMVPortCollector,
};

}  // namespace

base::Result<std::unique_ptr<Tailer>> NewTailer(types::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                std::shared_ptr<attributes::Provider> attrs) {
  (void)attrs;  // only the event hub tailer takes it
  if (def.Type == types::kSourceFile || def.Type == types::kSourceECS ||
      def.Type == types::kSourceK8s) {
    return NewFileTailer(std::move(def), std::move(ing));
  }
  for (std::string_view t : kNotBuilt) {
    if (def.Type == t) {
      return base::Fail(base::Sprintf("no tailer for source type %q in this build yet", def.Type));
    }
  }
  return base::Fail(std::string(kUnsupportedSourceType));
}

}  // namespace mv::input
