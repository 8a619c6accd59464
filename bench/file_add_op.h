// What the benchmarks that drive the pipeline manager share: the "Add" of one file source of a
// workflow, as discovery sends it. A plain function, safe from any thread.
#pragma once

#include <string>

#include "records/rule.h"
#include "records/source.h"

namespace mv::bench {

// The "Add" of the file `path` (tag `tag`, host "host") for `workflow`, whose rule has the
// workflow's name and nothing else.
inline records::PipelineOp FileAddOp(const std::string& workflow, const std::string& tag,
                                     const std::string& path) {
  records::PipelineOp op;
  op.Operation = "Add";
  op.Workflow = workflow;
  op.Source.Tag = tag;
  op.Source.Host = "host";
  op.Source.Type = std::string(records::kSourceFile);
  op.Source.Path = path;
  op.Rule.Name = workflow;
  return op;
}

}  // namespace mv::bench
