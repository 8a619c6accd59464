// A time-series client that keeps what the repository hands it, for the repository's tests.
#pragma once

#include <string>
#include <vector>

#include "backend/store/metric/repo.h"

namespace mv::metric::testing {

// Records each bucket, line-protocol body and query in a Shared struct that the test owns, and
// answers with the status or CSV text set there beforehand. Because Shared lives outside the
// client, a test can still read and change it after the repository has taken ownership of the
// client. It must outlive the client, which holds only a raw pointer to it.
class FakeClient : public InfluxClient {
 public:
  struct Shared {
    std::vector<std::string> buckets;
    std::vector<std::string> bodies;  // each write's line-protocol text
    std::vector<std::string> queries;
    base::Status write_err = base::Ok();
    base::Result<std::string> csv = std::string();
    int stops = 0;
  };
  explicit FakeClient(Shared* s) : s_(s) {}

  influx::WriteResult Write(const base::ContextPtr&, std::string_view bucket,
                            std::span<const influx::Point> points) override {
    s_->buckets.emplace_back(bucket);
    std::string body;
    influx::EncodeReport rep = influx::AppendLines(points, body);
    s_->bodies.push_back(std::move(body));
    // A failing write_err reports 0 points written, although the body was encoded and recorded
    // above.
    return {s_->write_err ? rep.encoded : 0, s_->write_err};
  }
  base::Result<std::unique_ptr<influx::QueryResult>> QueryCSV(const base::ContextPtr&,
                                                              std::string_view flux) override {
    s_->queries.emplace_back(flux);
    if (!s_->csv) return base::Fail(s_->csv.error());
    return std::make_unique<influx::QueryResult>(*s_->csv);
  }
  base::Status Stop() override {
    ++s_->stops;
    return base::Ok();
  }

 private:
  Shared* s_;
};

}  // namespace mv::metric::testing
