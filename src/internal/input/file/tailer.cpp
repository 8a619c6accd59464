#include "internal/input/file/tailer.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/sprintf.h"
#include "internal/ilog/message.h"
#include "pkg/delivery/delivery.h"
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
                              const Position* resume,
                              std::function<KnownFile(uint64_t dev, uint64_t ino)> find_file) {
  SeekerOptions out;
  out.clock = options.clock;
  out.rotate_grace = options.rotate_grace;
  if (resume != nullptr) out.resume = *resume;
  // The files kept aside with it, when a tailer stopped in the middle of a rotation.
  if (out.resume && options.positions != nullptr) {
    out.resume_rotated = options.positions->FindRotatedFiles(path);
    out.handed_over = options.positions->TakeHandedOver(path);
  }
  out.from_start = options.from_start;
  out.buffers = options.buffers;
  out.find_file = std::move(find_file);
  return out;
}

std::unique_ptr<const Position> Boxed(std::optional<Position> pos) {
  return pos ? std::make_unique<const Position>(std::move(*pos)) : nullptr;
}

// The error counters of a tailer's health, made at its first error; their labels before then.
std::shared_ptr<metrics::Counter> NewErrorCount() {
  return metrics::BuildCounter({"error", "count"}).Build();
}
std::shared_ptr<metrics::Counter> NewRecentErrorCount() {
  return metrics::BuildCounter({"error", "count"}).WithRate(metrics::kTenMinutes).Build();
}
const std::pair<std::string, std::string>& ErrorCountLabels() {
  static const auto* labels = new std::pair<std::string, std::string>(
      NewErrorCount()->Label(), NewRecentErrorCount()->Label());
  return *labels;
}

// The scratch space of framing a part of a chunk. A pool worker frames one file at a time, so the
// files it serves share its scratch instead of each keeping its own between reads.
std::string& JoinedScratch() {
  thread_local std::string joined;  // the lines joined for the framer
  return joined;
}
std::vector<ilog::Message>& BatchScratch() {
  thread_local std::vector<ilog::Message> batch;  // the messages of a part of a chunk
  return batch;
}

// Where a reader goes on from a kept position: at its delivered offset when lines before the
// counted one were not all delivered, else at the counted offset with its unfinished line.
std::unique_ptr<Position> ResumeFrom(const Position* kept) {
  if (kept == nullptr) return nullptr;
  const int64_t boundary = kept->offset - static_cast<int64_t>(kept->unfinished.size());
  if (kept->delivered < 0 || kept->delivered >= boundary) return std::make_unique<Position>(*kept);
  return std::make_unique<Position>(Position{kept->dev, kept->ino, kept->delivered, {}, -1});
}

}  // namespace

void Tailer::Publisher::Publish(const std::optional<DeliveryLedger::Mark>& delivered) {
  if (book == nullptr || !counted) return;
  const auto in = [&](const Position& p) {
    return delivered && delivered->dev == p.dev && delivered->ino == p.ino;
  };
  const auto boundary = [](const Position& p) {
    return p.offset - static_cast<int64_t>(p.unfinished.size());
  };
  // The first file not wholly delivered (trail.size(): the counted one) and how far it was.
  size_t first = 0;
  int64_t upto = trail.empty() ? begun : trail.front().begun;
  if (in(*counted)) {
    first = trail.size();
    upto = delivered->offset;
  } else {
    for (size_t i = trail.size(); i-- > 0;) {
      if (!in(trail[i].counted)) continue;
      first = i;
      upto = delivered->offset;
      if (upto >= boundary(trail[i].counted)) {
        first = i + 1;
        upto = first < trail.size() ? trail[first].begun : begun;
      }
      break;
    }
  }
  // Marks only move on: the files before are not needed any more.
  trail.erase(trail.begin(), trail.begin() + static_cast<std::ptrdiff_t>(first));
  Position pos = trail.empty() ? *counted : trail.front().counted;
  upto = std::min(upto, boundary(pos));
  // Everything counted was delivered: the position reads as one of before the two offsets.
  pos.delivered = upto >= boundary(pos) ? -1 : upto;
  std::vector<Position> rotated;
  if (!trail.empty()) {
    for (size_t i = 1; i < trail.size(); ++i) {
      rotated.push_back(Position{trail[i].counted.dev, trail[i].counted.ino, trail[i].begun, {}});
    }
    rotated.push_back(Position{counted->dev, counted->ino, begun, {}});
  }
  rotated.insert(rotated.end(), aside.begin(), aside.end());
  if (holding && slot) {
    book->PutHeld(slot, std::move(pos), std::move(rotated));
  } else {
    book->PutWithRotated(path, std::move(pos), std::move(rotated), !holding);
  }
}

Tailer::Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
               TailerOptions options)
    : Tailer(def.Name(), def, std::move(ing), std::move(options)) {}

Tailer::Tailer(std::string name, const records::SourceDef& def,
               std::shared_ptr<types::Ingester> ing, TailerOptions options)
    : TailerBase({name + "-tailer", ing}),
      book_(options.positions),
      family_(options.family.empty() ? CleanPath(def.Path) : std::move(options.family)),
      kept_(Boxed(book_ != nullptr ? book_->Find(def.Path) : std::nullopt)),
      resume_(ResumeFrom(kept_.get())),
      path_(def.Path),
      seeker_(def.Path, options.max_chunk,
              SeekerOptionsOf(options, def.Path, resume_.get(), familyFiles())),
      ing_(std::move(ing)),
      docker_mode_(def.DockerMode),
      src_name_(std::move(name)),
      cutter_(kUnfinishedLineLimit, std::max(kMaxChunk, options.max_chunk)),
      clock_(options.clock != nullptr ? *options.clock : base::RealClock()),
      poll_interval_(options.poll_interval.count() > 0 ? options.poll_interval : kPollInterval),
      pool_(options.pool != nullptr ? *options.pool : TailPool::Default()),
      change_notices_(options.change_notices.value_or(options.clock == nullptr)),
      stop_wait_(std::max(options.stop_wait, std::chrono::nanoseconds(0))) {
  line::BufferedOptions sep_options;
  sep_options.clock = options.clock;
  line_separator_ =
      line::GetSeparator(def.LinePattern, true, def.AutoDetectLinePattern, sep_options);
  plain_lines_ = dynamic_cast<const line::NoOp*>(line_separator_.get()) != nullptr;
  noteSeeker();
  // No task runs yet: the cutter can take the unfinished line here.
  Item first;
  settleResume(&first);
  if (first.restore) cutter_.Restore(std::move(*first.restore));
  std::optional<DeliveryLedger::Mark> start;
  if (seeker_.hasIdentity()) {
    committed_ = Position{seeker_.dev(), seeker_.ino(), seeker_.sofar(), cutter_.incomplete()};
    start =
        DeliveryLedger::Mark{seeker_.dev(), seeker_.ino(),
                             seeker_.sofar() - static_cast<int64_t>(cutter_.incomplete().size())};
    committed_begun_ = start->offset;
  }
  publisher_ = std::make_shared<Publisher>();
  publisher_->book = book_;
  publisher_->path = path_;
  publisher_->counted = committed_;
  publisher_->begun = committed_begun_;
  publisher_->aside = seeker_.keptAsidePositions();
  committed_aside_ = publisher_->aside;
  ledger_ = DeliveryLedger::New(
      start, [publisher = publisher_](const DeliveryLedger::Mark& d) { publisher->Publish(d); });
}

std::function<KnownFile(uint64_t dev, uint64_t ino)> Tailer::familyFiles() const {
  if (book_ == nullptr) return nullptr;
  // Only `this`: held in the function itself, without an allocation of its own per tailer.
  return [this](uint64_t dev, uint64_t ino) { return book_->FindFile(family_, dev, ino, path_); };
}

void Tailer::settleResume(Item* item) {
  if (!resume_ || seeker_.resumeState() == ResumeState::kPending) return;
  if (seeker_.resumeState() == ResumeState::kResumed) {
    log::Info("File tailer resuming %s at offset %d", path_, seeker_.sofar());
    item->restore = std::move(resume_->unfinished);
    if (kept_ && resume_->offset < kept_->offset) {
      // Read again from the delivered offset: what was counted before goes to the destinations
      // of raw lines only.
      replay_until_ = kept_->offset - static_cast<int64_t>(kept_->unfinished.size());
      log::Info("File tailer sends %s again from offset %d to %d, lines not delivered before",
                path_, resume_->offset, replay_until_);
    }
  } else {
    log::Info("File %s is not the one its kept position was taken in; dropping the position",
              path_);
    book_->Drop(path_);
  }
  resume_.reset();
}

void Tailer::commit(Position end, int64_t start) {
  end.unfinished = cutter_.incomplete();
  // Moved on to another file (a rotation): the one left stays known until it is delivered.
  std::optional<Publisher::ReadFile> left;
  if (committed_ && (committed_->dev != end.dev || committed_->ino != end.ino)) {
    left = Publisher::ReadFile{*committed_, committed_begun_};
    committed_begun_ = std::max<int64_t>(start, 0);
  } else if (!committed_) {
    committed_begun_ = std::max<int64_t>(start, 0);
  }
  committed_ = end;
  if (book_ == nullptr) return;
  std::vector<Position> aside = seeker_.keptAsidePositions();
  committed_aside_ = aside;
  ledger_->Publish([&](const std::optional<DeliveryLedger::Mark>& delivered) {
    if (left) {
      // Bounded as the files kept aside are; the oldest is given up past it.
      if (publisher_->trail.size() >= kMaxKeptAside) {
        publisher_->trail.erase(publisher_->trail.begin());
      }
      publisher_->trail.push_back(std::move(*left));
    }
    publisher_->counted = countedForBook();
    publisher_->begun = committed_begun_;
    publisher_->aside = std::move(aside);
    publisher_->Publish(delivered);
  });
}

std::optional<Position> Tailer::countedForBook() const {
  // While lines counted by an earlier reader are read again, what it counted still stands.
  if (replay_until_ >= 0 && kept_ && committed_ && committed_->dev == kept_->dev &&
      committed_->ino == kept_->ino && committed_->offset < kept_->offset) {
    return Position{kept_->dev, kept_->ino, kept_->offset, kept_->unfinished, -1};
  }
  return committed_;
}

Tailer::~Tailer() { (void)Stop(); }

base::Status Tailer::StartTasks() {
  if (book_ != nullptr) {
    slot_ = book_->Hold(path_, family_);
    ledger_->Publish([&](const std::optional<DeliveryLedger::Mark>& delivered) {
      publisher_->holding = true;
      publisher_->slot = slot_;
      publisher_->counted = countedForBook();
      publisher_->Publish(delivered);
    });
  }
  log::Info("File tailer started for %s", path_);
  TailMember member;
  member.clock = &clock_;
  member.interval = poll_interval_;
  member.path = path_;
  member.notices = change_notices_;
  // The seeker looked at the path's folder when it was made (at the first start only).
  member.link = seeker_.TakePathIsLink();
  member.step = [this] { return step(); };
  member_ = pool_.Join(std::move(member));
  return base::Ok();
}

void Tailer::EndProducer() {
  stopping_.store(true);
  // Between two chunks the task takes its stop while the ingester still takes every record, so
  // the position it left is exact.
  const bool between_chunks = member_.Leave(stop_wait_);
  if (!between_chunks) {
    // Still inside Ingest, most likely for pipes that no longer take anything: the ingester is
    // stopped under it so that it gives up, and the chunk it is on is not counted as handed on.
    ingester_stopping_.store(true);
  }
}

void Tailer::EndTasks() {
  member_.Finish();
  // In the middle of a rotation the files still to be read stay open for the next tailer.
  if (book_ != nullptr) book_->HandOver(path_, seeker_.HandOver());
  if (std::string err = seeker_.Close(); !err.empty()) log::Error("Can not close file %v", err);
  // The task has ended; a record the framer still holds goes out now (where the pipes take it at
  // once: the ingester no longer waits).
  ingest(line_separator_->Flush());
  if (book_ != nullptr) {
    // Deliveries still on their way move the position from now on, unless a tailer that took the
    // path over holds it by then.
    ledger_->Publish([&](const std::optional<DeliveryLedger::Mark>& delivered) {
      publisher_->counted = countedForBook();
      publisher_->Publish(delivered);
      publisher_->holding = false;
      publisher_->slot.reset();
      book_->Release(path_);
    });
    slot_.reset();
  }
}

void Tailer::Stopped() { log::Info("File tailer stopped for %s", path_); }

std::shared_ptr<health::Health> Tailer::Health() const {
  auto h = HealthView(unreadable_.load() ? health::kStatusNOK : health::kStatusOK);
  std::string last_err;
  const auto& labels = ErrorCountLabels();
  double errors = 0;
  double recent_errors = 0;
  {
    std::lock_guard lock(mu_);
    last_err = errors_ ? errors_->last : "<nil>";
    if (errors_) {
      errors = errors_->count->Get();
      recent_errors = errors_->last_ten_min->Get();
    }
  }
  h->Metrics["docker_mode"] = docker_mode_;
  h->Metrics["last_error"] = std::move(last_err);
  h->Metrics["initial_skipped_count"] = static_cast<double>(seeker_.initialSkipped());
  h->Metrics["truncated"] = static_cast<double>(truncated_.load());
  h->Metrics[labels.first] = errors;
  h->Metrics[labels.second] = recent_errors;
  return h;
}

void Tailer::trackErr(const base::Error& err) {
  log::Error(err.message());
  recordErr(err.message());
}

void Tailer::recordErr(const std::string& message) {
  std::lock_guard lock(mu_);
  if (!errors_) {
    errors_ = std::make_unique<Errors>(Errors{NewErrorCount(), NewRecentErrorCount(), {}});
  }
  errors_->last = message;
  errors_->count->Add(1);
  errors_->last_ten_min->Add(1);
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

StepOutcome Tailer::step() {
  for (int reads = 0; reads < kStepReads; ++reads) {
    // A stop is taken between two chunks: what was read is framed and handed on first.
    if (stopping_.load()) return StepOutcome::kCaughtUp;
    SeekResult r = seeker_.Seek();
    noteSeeker();
    if (book_ != nullptr && !publishedAsIs()) {
      // The file read now and the rotated files opened to be read later are this tailer's
      // (a glob's other tailers leave them alone).
      auto mine = seeker_.keptAside();
      if (seeker_.hasIdentity()) mine.emplace_back(seeker_.dev(), seeker_.ino());
      if (mine != published_) {
        published_ = mine;
        if (slot_) {
          book_->KeepAsideHeld(slot_, std::move(mine));
        } else {
          book_->KeepAside(path_, std::move(mine));
        }
      }
    }
    if (!r.status) trackErr(r.status.error());
    const bool more = r.more;
    Item item{std::move(r.data), r.more, std::nullopt, std::nullopt};
    if (seeker_.hasIdentity()) {
      item.end = Position{seeker_.dev(), seeker_.ino(), seeker_.sofar(), {}};
    }
    const bool settled_before = !resume_;
    settleResume(&item);
    items_queued_.fetch_add(1);
    if (item.restore) cutter_.Restore(std::move(*item.restore));
    if (!more && settled_before && idle(item)) {
      // Nothing appended and nothing to flush: the ticket, the framer and the book would all be
      // left as they are.
      polls_done_.fetch_add(1);
      items_forwarded_.fetch_add(1);
      return StepOutcome::kCaughtUp;
    }
    // One ticket per chunk: whoever keeps the chunk's lines to send later holds it.
    delivery::Hold ticket;
    if (item.end) {
      ticket = ledger_->Open();
      ticket_ = &ticket;
      ticket_dev_ = item.end->dev;
      ticket_ino_ = item.end->ino;
    }
    {
      delivery::Current current(ticket.ticket());
      forwardItem(item);
    }
    ticket_ = nullptr;
    const size_t read = item.data.size();
    // The buffer goes back for the next read of any file: a tailer between reads holds none.
    seeker_.Recycle(std::move(item.data));
    if (item.end) {
      const int64_t start = item.end->offset - static_cast<int64_t>(read);
      // Only a chunk whose records all reached a running ingester counts as handed on.
      const bool handed_on = !ingester_stopping_.load();
      const DeliveryLedger::Mark mark{
          item.end->dev, item.end->ino,
          item.end->offset - static_cast<int64_t>(cutter_.incomplete().size())};
      ledger_->Seal(ticket, mark, handed_on);
      if (handed_on) commit(std::move(*item.end), start);
    }
    items_forwarded_.fetch_add(1);
    if (!more) {
      // Caught up (the pool worker gives back the blocks kept for the next lines once it has
      // nothing left to run).
      polls_done_.fetch_add(1);
      return StepOutcome::kCaughtUp;
    }
  }
  // More to read: the other files of the pool get their turn first.
  return StepOutcome::kMore;
}

bool Tailer::idle(const Item& item) {
  // The plain framer holds nothing back, so an empty chunk hands nothing on; a position the book
  // already has from the last commit stays.
  if (!item.data.empty() || !plain_lines_ || !item.end || !committed_ || book_ == nullptr) {
    return false;
  }
  const Position& end = *item.end;
  if (end.dev != committed_->dev || end.ino != committed_->ino ||
      end.offset != committed_->offset || cutter_.incomplete() != committed_->unfinished) {
    return false;
  }
  if (!seeker_.keepsAside()) return committed_aside_.empty();
  return seeker_.keptAsidePositions() == committed_aside_;
}

bool Tailer::publishedAsIs() const {
  // The common case, a poll of the one file followed, without a list made per poll.
  return !seeker_.keepsAside() && seeker_.hasIdentity() && published_.size() == 1 &&
         published_.front().first == seeker_.dev() && published_.front().second == seeker_.ino();
}

void Tailer::forwardItem(const Item& item) {
  if (item.data.empty()) {
    ingest(line_separator_->Process({}));
    return;
  }
  if (replay_until_ >= 0 && item.end) {
    const int64_t end = item.end->offset;
    const int64_t start = end - static_cast<int64_t>(item.data.size());
    const std::string_view data = item.data;
    if (start >= replay_until_ ||
        (committed_ && (committed_->dev != item.end->dev || committed_->ino != item.end->ino))) {
      // Past the counted offset, or another file: nothing more is read again.
      replay_until_ = -1;
    } else if (end <= replay_until_) {
      delivery::Replay replay(true);
      forwardPart(data, item.more, start);
      if (end == replay_until_) replay_until_ = -1;
      return;
    } else {
      // The counted offset ends a line: the chunk is cut there.
      const auto counted = static_cast<size_t>(replay_until_ - start);
      replay_until_ = -1;
      {
        delivery::Replay replay(true);
        forwardPart(data.substr(0, counted), true, start);
      }
      forwardPart(data.substr(counted), item.more, start + static_cast<int64_t>(counted));
      return;
    }
  }
  forwardPart(item.data, item.more,
              item.end ? item.end->offset - static_cast<int64_t>(item.data.size()) : -1);
}

void Tailer::nextTicket(int64_t end) {
  if (ticket_ == nullptr || end < 0) return;
  ledger_->Seal(*ticket_, DeliveryLedger::Mark{ticket_dev_, ticket_ino_, end},
                !ingester_stopping_.load());
  *ticket_ = ledger_->Open();
  (void)delivery::SwapCurrent(ticket_->ticket());
}

int64_t Tailer::lineEnd(std::string_view data, int64_t start, std::string_view piece) {
  if (start < 0) return -1;
  const char* const data_end = data.data() + data.size();
  if (piece.data() >= data.data() && piece.data() < data_end) {
    // A line cut at its length limit ends at no newline: its end is not a place to go on.
    const char* piece_end = piece.data() + piece.size();
    return piece_end < data_end && *piece_end == '\n' ? start + (piece_end - data.data()) + 1 : -1;
  }
  // The held line completed by this part ends at its first newline.
  const void* nl = std::memchr(data.data(), '\n', data.size());
  return nl == nullptr ? -1 : start + (static_cast<const char*>(nl) - data.data()) + 1;
}

void Tailer::handOnPart(std::vector<ilog::Message>& batch, std::string_view data, int64_t start,
                        std::string_view piece) {
  ing_->IngestBatch(batch);
  // More may follow in this chunk: what was handed on is delivered on its own.
  nextTicket(lineEnd(data, start, piece));
}

template <bool kTrace>
void Tailer::framePlain(std::string_view data, bool more, int64_t start) {
  std::vector<ilog::Message>& batch = BatchScratch();
  batch.clear();
  ilog::TextStock ids(src_name_, kIngestBatch);
  [[maybe_unused]] int index = 0;
  cutter_.Cut(data, more, [&](std::string_view piece) {
    if constexpr (kTrace) {
      log::Trace("get only completed lines[%d]: <%q>", index, std::string(piece) + "\n");
      ++index;
    }
    // Copied once, from the read buffer straight into the shared block.
    const ilog::Message& msg = batch.emplace_back(ids.Take(), ilog::MakeLine(piece));
    if constexpr (kTrace) {
      log::Trace("Tailer src: %s ingesting line: %s", src_name_.str(), std::string(msg.DataView()));
    } else {
      (void)msg;
    }
    // Handed on in parts of a chunk: a part's messages are still in the cache when the pipes
    // run over them, and a whole chunk's are never held at once.
    if (batch.size() >= kIngestBatch) [[unlikely]] {
      handOnPart(batch, data, start, piece);
    }
  });
  if constexpr (kTrace) {
    if (!cutter_.incomplete().empty()) log::Trace("set incomplete: <%q>", cutter_.incomplete());
  }
  if (!batch.empty()) ing_->IngestBatch(batch);
}

void Tailer::forwardPart(std::string_view data, bool more, int64_t start) {
  std::string& joined = JoinedScratch();
  joined.clear();
  const bool trace = log::TraceOn();
  int index = 0;
  if (plain_lines_ && !docker_mode_) {
    // The plain framer makes one record of each line with its newline: the cut lines become
    // messages at once, without joining them for the framer to split again. Without trace lines
    // the step per line is a few instructions, inline in the cutter's loop.
    if (trace) {
      framePlain<true>(data, more, start);
    } else {
      framePlain<false>(data, more, start);
    }
    return;
  }
  cutter_.Cut(data, more, [&](std::string_view piece) {
    if (trace) {
      log::Trace("get only completed lines[%d]: <%q>", index, std::string(piece) + "\n");
    }
    ++index;
    if (!docker_mode_) {
      joined.append(piece);
      joined.push_back('\n');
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
    joined.append(*text);
    joined.push_back('\n');
  });
  if (trace && !cutter_.incomplete().empty()) {
    log::Trace("set incomplete: <%q>", cutter_.incomplete());
  }
  if (joined.empty()) return;
  if (trace) log::Trace("formated lines[%d]: <%q>", index, joined);
  ingest(line_separator_->Process(joined));
}

void Tailer::ingest(std::vector<std::string> records) {
  const bool trace = log::TraceOn();
  std::vector<ilog::Message>& batch = BatchScratch();
  batch.clear();
  ilog::TextStock ids(src_name_, std::min(records.size(), kIngestBatch));
  for (std::string& rec : records) {
    if (rec.empty()) continue;
    if (trace) log::Trace("Tailer src: %s ingesting line: %s", src_name_.str(), rec);
    batch.emplace_back(ids.Take(), ilog::MakeBytes(rec));
    if (batch.size() >= kIngestBatch) ing_->IngestBatch(batch);
  }
  if (!batch.empty()) ing_->IngestBatch(batch);
}

base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options) {
  return std::make_unique<Tailer>(def, std::move(ing), std::move(options));
}

}  // namespace mv::input::file
