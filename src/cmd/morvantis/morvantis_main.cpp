#include "backend/client/influx/client.h"
#include "cmd/morvantis/entry.h"

#ifdef MV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>

#include "pkg/profiler/profiler.h"
#endif

int main(int argc, char** argv) {
  // The time-series store's built-in endpoint takes its token from the environment at start.
  mv::influx::DefaultEndpoints();
#ifdef MV_HAVE_TCMALLOC
  // The heap page samples tcmalloc, which only this program links (sanitized builds leave it out).
  mv::profiler::SetHeapSampler([] {
    std::string sample;
    MallocExtension::instance()->GetHeapSample(&sample);
    return sample;
  });
#endif
  return mv::cmd::Main(argc, argv);
}
