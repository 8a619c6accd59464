#include "internal/input/file/tailer.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "base/task/every_tick.h"
#include "base/task/select.h"
#include "internal/ilog/message.h"
#include "pkg/line/get_separator.h"
#include "pkg/log/log.h"

namespace mv::input::file {

base::Result<std::string> ExtractDockerLog(std::string_view line) {
  std::string err;
  try {
    const nlohmann::json j = nlohmann::json::parse(line);
    if (j.is_null()) return std::string();
    if (!j.is_object()) {
      err = base::Sprintf("cannot unmarshal %s into a log entry", j.type_name());
    } else if (auto it = j.find("log"); it == j.end() || it->is_null()) {
      return std::string();
    } else if (!it->is_string()) {
      err = base::Sprintf("cannot unmarshal %s into the log member", it->type_name());
    } else {
      return it->get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    err = e.what();
  }
  return base::Fail(base::Sprintf("failed to parse json log line: %s err: %v", line, err));
}

namespace {

SeekerOptions SeekerOptionsOf(const TailerOptions& options, const std::string& path,
                              const std::string& family, std::optional<Position> resume) {
  SeekerOptions out;
  out.clock = options.clock;
  out.rotate_grace = options.rotate_grace;
  out.resume = std::move(resume);
  // The files kept aside with it, when a tailer stopped in the middle of a rotation.
  if (out.resume && options.positions != nullptr) {
    out.resume_rotated = options.positions->FindRotatedFiles(path);
    out.handed_over = options.positions->TakeHandedOver(path);
  }
  out.from_start = options.from_start;
  if (PositionBook* book = options.positions; book != nullptr) {
    out.find_file = [book, family, path](uint64_t dev, uint64_t ino) {
      return book->FindFile(family, dev, ino, path);
    };
  }
  return out;
}

}  // namespace

Tailer::Tailer(records::SourceDef def, std::shared_ptr<types::Ingester> ing, TailerOptions options)
    : TailerBase({base::Sprintf("%s-%s", def.Name(), "tailer"), ing}),
      book_(options.positions),
      family_(options.family.empty() ? CleanPath(def.Path) : options.family),
      resume_(book_ != nullptr ? book_->Find(def.Path) : std::nullopt),
      seeker_(def.Path, options.max_chunk, SeekerOptionsOf(options, def.Path, family_, resume_)),
      ing_(std::move(ing)),
      path_(def.Path),
      def_(std::move(def)),
      src_name_(def_.Name()),
      error_count_(metrics::BuildCounter({"error", "count"}).Build()),
      last_ten_min_error_count_(
          metrics::BuildCounter({"error", "count"}).WithRate(metrics::kTenMinutes).Build()),
      cutter_(kUnfinishedLineLimit, std::max(kMaxChunk, options.max_chunk)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      poll_interval_(options.poll_interval.count() > 0 ? options.poll_interval : kPollInterval),
      stop_wait_(std::max(options.stop_wait, std::chrono::nanoseconds(0))) {
  line::BufferedOptions sep_options;
  sep_options.clock = options.clock;
  line_separator_ =
      line::GetSeparator(def_.LinePattern, true, def_.AutoDetectLinePattern, sep_options);
  plain_lines_ = dynamic_cast<const line::NoOp*>(line_separator_.get()) != nullptr;
  noteSeeker();
  // No task runs yet: the cutter can take the unfinished line here.
  Item first;
  settleResume(&first);
  if (first.restore) cutter_.Restore(std::move(*first.restore));
  if (seeker_.hasIdentity()) {
    committed_ = Position{seeker_.dev(), seeker_.ino(), seeker_.sofar(), cutter_.incomplete()};
  }
}

void Tailer::settleResume(Item* item) {
  if (!resume_ || seeker_.resumeState() == ResumeState::kPending) return;
  if (seeker_.resumeState() == ResumeState::kResumed) {
    log::Info("File tailer resuming %s at offset %d", path_, seeker_.sofar());
    item->restore = std::move(resume_->unfinished);
  } else {
    log::Info("File %s is not the one its kept position was taken in; dropping the position",
              path_);
    book_->Drop(path_);
  }
  resume_.reset();
}

void Tailer::commit(Position end) {
  end.unfinished = cutter_.incomplete();
  if (book_ != nullptr) {
    book_->Put(path_, end);
    publishRotated();
  }
  committed_ = std::move(end);
}

void Tailer::publishRotated() {
  // With the position they follow, so that a later tailer finds both or neither changed.
  std::vector<Position> rotated = seeker_.keptAsidePositions();
  if (rotated == published_rotated_) return;
  published_rotated_ = rotated;
  book_->PutRotated(path_, std::move(rotated));
}

Tailer::~Tailer() { (void)Stop(); }

base::Status Tailer::StartTasks() {
  if (book_ != nullptr) {
    book_->Hold(path_, family_);
    if (committed_) {
      book_->Put(path_, *committed_);
      published_rotated_ = book_->FindRotatedFiles(path_);
      publishRotated();
    }
  }
  log::Info("File tailer started for %s", path_);
  poller_ = base::NamedThread("file-tail", [this] {
    poll();
    (void)ended_.TrySend(true);
  });
  return base::Ok();
}

void Tailer::EndProducer() {
  stopping_.store(true);
  stop_.Close();
  // Between two chunks the task takes its stop while the ingester still takes every record, so
  // the position it left is exact.
  bool between_chunks = false;
  {
    std::optional<bool> ended;
    base::Select sel;
    const int k_ended = sel.Recv(ended_, &ended);
    sel.After(stop_wait_);
    between_chunks = sel.Wait() == k_ended;
  }
  if (!between_chunks) {
    // Still inside Ingest, most likely for pipes that no longer take anything: the ingester is
    // stopped under it so that it gives up, and the chunk it is on is not counted as handed on.
    ingester_stopping_.store(true);
  }
}

void Tailer::EndTasks() {
  poller_.join();
  // In the middle of a rotation the files still to be read stay open for the next tailer.
  if (book_ != nullptr) book_->HandOver(path_, seeker_.HandOver());
  if (std::string err = seeker_.Close(); !err.empty()) log::Error("Can not close file %v", err);
  // The task has ended; a record the framer still holds goes out now (where the pipes take it at
  // once: the ingester no longer waits).
  ingest(line_separator_->Flush());
  if (book_ != nullptr) {
    if (committed_) book_->Put(path_, *committed_);
    book_->Release(path_);
  }
}

void Tailer::Stopped() { log::Info("File tailer stopped for %s", path_); }

std::shared_ptr<health::Health> Tailer::Health() const {
  auto h = HealthView(unreadable_.load() ? health::kStatusNOK : health::kStatusOK);
  std::string last_err;
  {
    std::lock_guard lock(mu_);
    last_err = has_err_ ? last_err_ : "<nil>";
  }
  h->Metrics["docker_mode"] = def_.DockerMode;
  h->Metrics["last_error"] = std::move(last_err);
  h->Metrics["initial_skipped_count"] = static_cast<double>(seeker_.initialSkipped());
  h->Metrics["truncated"] = static_cast<double>(truncated_.load());
  h->Metrics[error_count_->Label()] = error_count_->Get();
  h->Metrics[last_ten_min_error_count_->Label()] = last_ten_min_error_count_->Get();
  return h;
}

void Tailer::trackErr(const base::Error& err) {
  log::Error(err.message());
  recordErr(err.message());
}

void Tailer::recordErr(const std::string& message) {
  std::lock_guard lock(mu_);
  last_err_ = message;
  has_err_ = true;
  error_count_->Add(1);
  last_ten_min_error_count_->Add(1);
}

void Tailer::noteSeeker() {
  truncated_.store(seeker_.truncations());
  const std::string& open_err = seeker_.openError();
  if (!open_err.empty() && !unreadable_.load()) {
    // Once per spell: the file is tried again at every poll, and that is not news.
    const std::string text = base::Sprintf("Can not read the file %s, err: %v", path_, open_err);
    log::Warn(text);
    recordErr(text);
    unreadable_.store(true);
  } else if (open_err.empty() && unreadable_.load()) {
    log::Info("File %s can be read again", path_);
    unreadable_.store(false);
  }
}

void Tailer::poll() {
  base::EveryTick(poll_interval_, clock_, stop_, [&] {
    bool more = true;
    while (more) {
      // A stop is taken between two chunks: what was read is framed and handed on first.
      if (stopping_.load()) return false;
      SeekResult r = seeker_.Seek();
      noteSeeker();
      if (book_ != nullptr) {
        // The file read now and the rotated files opened to be read later are this tailer's
        // (a glob's other tailers leave them alone).
        auto mine = seeker_.keptAside();
        if (seeker_.hasIdentity()) mine.emplace_back(seeker_.dev(), seeker_.ino());
        if (mine != published_) {
          published_ = mine;
          book_->KeepAside(path_, std::move(mine));
        }
      }
      if (!r.status) trackErr(r.status.error());
      more = r.more;
      Item item{std::move(r.data), r.more, std::nullopt, std::nullopt};
      if (seeker_.hasIdentity()) {
        item.end = Position{seeker_.dev(), seeker_.ino(), seeker_.sofar(), {}};
      }
      settleResume(&item);
      items_queued_.fetch_add(1);
      if (item.restore) cutter_.Restore(std::move(*item.restore));
      forwardItem(item);
      // While a read follows at once its buffer is reused; a tailer that caught up holds none.
      if (more) seeker_.Recycle(std::move(item.data));
      // Only a chunk whose records all reached a running ingester counts as handed on.
      if (item.end && !ingester_stopping_.load()) commit(std::move(*item.end));
      items_forwarded_.fetch_add(1);
    }
    // Caught up: the blocks kept for the next lines go back as well.
    ilog::ReleaseThreadStock();
    polls_done_.fetch_add(1);
    return true;
  });
}

void Tailer::forwardItem(const Item& item) {
  if (item.data.empty()) {
    ingest(line_separator_->Process({}));
    return;
  }
  joined_.clear();
  const bool trace = log::TraceOn();
  int index = 0;
  if (plain_lines_ && !def_.DockerMode) {
    // The plain framer makes one record of each line with its newline: the cut lines become
    // messages at once, without joining them for the framer to split again.
    batch_.clear();
    ilog::TextStock ids(src_name_, kIngestBatch);
    cutter_.Cut(item.data, item.more, [&](std::string_view piece) {
      if (trace) {
        log::Trace("get only completed lines[%d]: <%q>", index, std::string(piece) + "\n");
      }
      ++index;
      ilog::Message& msg = batch_.emplace_back();
      msg.ID = ids.Take();
      // Copied once, from the read buffer straight into the shared block.
      msg.Data = ilog::MakeLine(piece);
      if (trace) {
        log::Trace("Tailer src: %s ingesting line: %s", src_name_.str(),
                   std::string(msg.DataView()));
      }
      // Handed on in parts of a chunk: a part's messages are still in the cache when the pipes
      // run over them, and a whole chunk's are never held at once.
      if (batch_.size() >= kIngestBatch) ing_->IngestBatch(batch_);
    });
    if (trace && !cutter_.incomplete().empty()) {
      log::Trace("set incomplete: <%q>", cutter_.incomplete());
    }
    if (!batch_.empty()) ing_->IngestBatch(batch_);
    return;
  }
  cutter_.Cut(item.data, item.more, [&](std::string_view piece) {
    if (trace) {
      log::Trace("get only completed lines[%d]: <%q>", index, std::string(piece) + "\n");
    }
    ++index;
    if (!def_.DockerMode) {
      joined_.append(piece);
      joined_.push_back('\n');
      return;
    }
    auto text = ExtractDockerLog(piece);
    if (!text) {
      trackErr(base::Errorf("Unable to exract DockerMode log payload raw line: %q, err: %v",
                            std::string(piece), text.error()));
      return;
    }
    if (trace) log::Trace("Extracted docker log line: %s", *text);
    if (line::IsBlank(*text)) return;
    joined_.append(*text);
    joined_.push_back('\n');
  });
  if (trace && !cutter_.incomplete().empty()) {
    log::Trace("set incomplete: <%q>", cutter_.incomplete());
  }
  if (joined_.empty()) return;
  if (trace) log::Trace("formated lines[%d]: <%q>", index, joined_);
  ingest(line_separator_->Process(joined_));
}

void Tailer::ingest(std::vector<std::string> records) {
  const bool trace = log::TraceOn();
  batch_.clear();
  ilog::TextStock ids(src_name_, std::min(records.size(), kIngestBatch));
  for (std::string& rec : records) {
    if (rec.empty()) continue;
    if (trace) log::Trace("Tailer src: %s ingesting line: %s", src_name_.str(), rec);
    ilog::Message& msg = batch_.emplace_back();
    msg.ID = ids.Take();
    msg.Data = ilog::MakeBytes(std::move(rec));
    if (batch_.size() >= kIngestBatch) ing_->IngestBatch(batch_);
  }
  if (!batch_.empty()) ing_->IngestBatch(batch_);
}

base::Result<std::unique_ptr<Tailer>> NewTailer(records::SourceDef def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  return std::make_unique<Tailer>(std::move(def), std::move(ing), options);
}

}  // namespace mv::input::file
