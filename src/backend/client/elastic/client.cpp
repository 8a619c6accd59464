/*
 * Turns options into a working client, sends single documents and searches through one request
 * handle, and passes log batches to a bulk indexer. NewClient applies the options first, then
 * makes the handle, the item handler and, if the endpoint names an index, the indexer. Single
 * writes meet in WriteDoc; searches and aggregations start in Search, which checks transport,
 * body, status and JSON in that order before a decoder shapes the result. The indexer borrows the
 * handle and the item handler, so Stop closes it before dropping the handle.
 */
#include "backend/client/elastic/client.h"

#include "base/sprintf.h"
#include "pkg/log/log.h"

namespace mv::elastic {

// Logs the outcome of each bulk-created log document.
class Client::LogItemHandler : public BulkItemHandler {
 public:
  // Tied to the trace level because OnSuccess only writes a trace line: with tracing off the
  // indexer may skip the answers of accepted items.
  bool WantsSuccess() const override { return log::TraceOn(); }
  void OnSuccess(const base::ContextPtr& ctx, std::string_view action, std::string_view body,
                 const BulkItemResponse& res) const override {
    // An item may have been queued with a null context; the trace line is then written under the
    // background one.
    const base::ContextPtr c = ctx ? ctx : base::Background();
    // The document itself is never logged: it carries the organisation's data and the
    // configuration id, which is the agent's key.
    log::TraceC(c, "bulk operation success %v",
                base::Sprintf("{%s <%d bytes> %d}", action, body.size(), res.status));
  }
  void OnFailure(const base::ContextPtr&, std::string_view, std::string_view,
                 const BulkItemResponse& res, const base::Error* err) const override {
    if (err != nullptr) {
      log::Error("bulk add operation err: %s", *err);
    } else {
      log::Error("bulk add operation err: %s, %s", res.error_type, res.error_reason);
    }
  }
};

Option WithEndpoint(Endpoint endpoint) {
  // The captured endpoint is const inside the lambda, so this copies it and one option can build
  // several clients.
  return [endpoint = std::move(endpoint)](ClientSettings& s) {
    s.endpoint = endpoint;
    s.has_endpoint = true;
  };
}

Option WithBulkTuning(std::function<void(BulkIndexerConfig&)> tune) {
  // Assigns rather than chains: if two tunings are passed, only the later one runs.
  return [tune = std::move(tune)](ClientSettings& s) { s.tune_bulk = tune; };
}

Option WithRequestTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](ClientSettings& s) { s.request_timeout = timeout; };
}

base::Result<std::unique_ptr<Client>> NewClient(const std::vector<Option>& options) {
  // make_unique cannot reach the private constructor; this function can, as a friend of Client.
  std::unique_ptr<Client> c(new Client());
  for (const Option& o : options) o(c->settings_);
  auto api = API::New(c->settings_.endpoint);
  // On failure the half-built client is destroyed here, so Stop has to cope with a null handle and
  // a null indexer.
  if (!api) return base::Fail(api.error());
  c->api_ = std::move(*api);
  c->log_handler_ = std::make_unique<Client::LogItemHandler>();
  const std::string& index = c->settings_.endpoint.Index;
  if (!index.empty()) {
    log::Trace("Bulk indexer index set %s", index);
    BulkIndexerConfig cfg;
    cfg.index = index;
    cfg.on_error = [](const base::Error& err) { log::Error("bulk indexer flushing err: %v", err); };
    cfg.on_flush_start = [] { log::Trace("bulk indexer start flush"); };
    cfg.on_flush_end = [] { log::Trace("bulk indexer end flush"); };
    // Runs after the defaults above, so a tuning can replace any of them, callbacks and index
    // included. The check that follows therefore looks at cfg and not at the endpoint.
    if (c->settings_.tune_bulk) c->settings_.tune_bulk(cfg);
    if (cfg.index.empty() || cfg.flush_bytes == 0) {
      return base::Fail("error creating the bulk indexer: an index and a flush size are needed");
    }
    c->bulk_ = std::make_unique<BulkIndexer>(c->api_.get(), std::move(cfg));
  }
  return c;
}

// Stop has to run before the members are destroyed. log_handler_ is declared last and would go
// first, while the indexer's worker could still call it.
Client::~Client() { (void)Stop(); }

// A second call finds both pointers null and does nothing, so the destructor may follow an
// explicit Stop.
base::Status Client::Stop() {
  if (bulk_) {
    log::Debug("Elastic client is stopped");
    // Sends the buffered documents through api_, which must still exist here. It may take up to
    // the indexer's close_limit, five seconds unless tuned.
    bulk_->Close();
    bulk_.reset();
  }
  api_.reset();
  return base::Ok();
}

// `failure` opens the message only when the client is stopped or the request fails in transport;
// an unreadable body and a refused document have their own texts.
base::Status Client::WriteDoc(const base::ContextPtr& ctx, std::string_view pipeline,
                              const std::string& doc, std::string_view failure) {
  if (!api_)
    return base::Fail(base::Sprintf("%s %s, error: %v", failure, doc, "client is stopped"));
  APIRequest req;
  req.method = "POST";
  // For index "ix" and the log pipeline this gives "/ix/_doc?pipeline=mv_agent_log".
  req.path = "/" + settings_.endpoint.Index + "/_doc?pipeline=" + std::string(pipeline);
  req.body = doc;
  req.timeout = settings_.request_timeout;
  auto res = api_->Perform(ctx, req);
  if (!res) return base::Fail(base::Sprintf("%s %s, error: %v", failure, doc, res.error()));
  // Checked before the status, so a 2xx answer whose body was lost is reported as a failure
  // although the store may have taken the document.
  if (res->body_error) {
    return base::Fail(base::Sprintf("unable to get response body, error: %v", *res->body_error));
  }
  if (res->status >= 200 && res->status <= 299) {
    log::TraceC(ctx ? ctx : base::Background(), "write entry response: %s", res->body);
    return base::Ok();
  }
  return base::Fail(base::Sprintf("unable to write entry: %v, status: %d, resp: %s", doc,
                                  res->status, api_->Mask(res->body)));
}

base::Status Client::WriteLog(const base::ContextPtr& ctx, const Log& log) {
  return WriteDoc(ctx, "mv_agent_log", ToJSON(log), "unable to write log entry");
}

base::Status Client::WriteHealthEntry(const base::ContextPtr& ctx,
                                      const records::HealthEntry& entry) {
  return WriteDoc(ctx, "mv_agent_health", records::ToJSON(entry), "unable to write health entry");
}

base::Status Client::BulkWriteLogEntries(const base::ContextPtr& ctx,
                                         const std::vector<Log>& logs) {
  if (bulk_) {
    // One string is reused for all documents to save allocations. This relies on Add keeping no
    // view of the body once it returns.
    std::string doc;
    for (const Log& l : logs) {
      doc.clear();
      AppendLogJSON(l, &doc);
      // Can block while the buffer is full. A refused document is logged and the loop goes on, so
      // the ones after it still get their chance.
      if (auto st = bulk_->Add(ctx, "create", doc, log_handler_.get()); !st) {
        log::Error("bulk write unexpected error: %s", st.error());
      }
    }
  } else if (!logs.empty()) {
    log::Error("bulk write unexpected error: %s", "the client has no index to write to");
  }
  log::TraceC(ctx ? ctx : base::Background(), "bulk write %d log entries", logs.size());
  return base::Ok();
}

base::Result<nlohmann::json> Client::Search(const base::ContextPtr& ctx, const std::string& index,
                                            std::string_view body, std::string_view what) {
  if (!api_)
    return base::Fail(base::Sprintf("unable to search %s entries %v", what, "client is stopped"));
  APIRequest req;
  req.method = "POST";
  req.path = "/" + index + "/_search";
  req.body = std::string(body);
  req.timeout = settings_.request_timeout;
  auto res = api_->Perform(ctx, req);
  if (!res) return base::Fail(base::Sprintf("unable to search %s entries %v", what, res.error()));
  if (res->body_error) {
    return base::Fail(base::Sprintf("unable to search %s entries %v", what, *res->body_error));
  }
  // An error answer is not an empty result: the caller would take a failing store for no data.
  if (res->status < 200 || res->status > 299) {
    // Masked before it is cut: a cut through the middle of a credential could leave a piece that
    // masking no longer recognises.
    return base::Fail(base::Sprintf("unable to search %s entries, status: %d, resp: %s", what,
                                    res->status, CutBody(api_->Mask(res->body))));
  }
  // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
  nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
  if (doc.is_discarded()) {
    return base::Fail(base::Sprintf("unable decode search response error: %v",
                                    "invalid JSON: " + CutBody(res->body, 128)));
  }
  return doc;
}

base::Result<std::vector<Log>> Client::SearchLog(const base::ContextPtr& ctx,
                                                 const std::string& index, std::string_view body) {
  auto doc = Search(ctx, index, body, "log");
  if (!doc) return base::Fail(doc.error());
  // Valid JSON can still have the wrong shape; that failure gets the same prefix as unparsable
  // JSON in Search.
  auto logs = DecodeLogs(*doc);
  if (!logs)
    return base::Fail(base::Sprintf("unable decode search response error: %v", logs.error()));
  return logs;
}

base::Result<std::vector<records::HealthEntry>> Client::SearchHealth(const base::ContextPtr& ctx,
                                                                     const std::string& index,
                                                                     std::string_view body) {
  auto doc = Search(ctx, index, body, "health");
  if (!doc) return base::Fail(doc.error());
  auto entries = DecodeHealth(*doc);
  if (!entries) {
    return base::Fail(base::Sprintf("unable decode search response error: %v", entries.error()));
  }
  return entries;
}

base::Result<std::vector<KeyValue>> Client::Aggregate(const base::ContextPtr& ctx,
                                                      const std::string& index,
                                                      std::string_view body) {
  // Passes "log" like SearchLog, as do the two pattern queries, so a failed request reads the same
  // for all of them.
  auto doc = Search(ctx, index, body, "log");
  if (!doc) return base::Fail(doc.error());
  return DecodeKeyValues(*doc);
}

base::Result<Page<core::PatternHistory>> Client::PatternsHistory(const base::ContextPtr& ctx,
                                                                 const std::string& index,
                                                                 std::string_view body) {
  auto doc = Search(ctx, index, body, "log");
  if (!doc) return base::Fail(doc.error());
  return DecodePatternHistory(*doc);
}

base::Result<Page<core::PatternSum>> Client::PatternsSum(const base::ContextPtr& ctx,
                                                         const std::string& index,
                                                         std::string_view body) {
  auto doc = Search(ctx, index, body, "log");
  if (!doc) return base::Fail(doc.error());
  // Search has only established a 2xx status and valid JSON; judging the shape of the answer is
  // left to the decoder, whose result is returned unchanged.
  return DecodePatternSum(*doc);
}

}  // namespace mv::elastic
