// The file tailer: follows one file on disk and hands what is appended to it, framed into
// records, to the source's ingester.
//
// It serves the "File" sources of the configuration and the JSON log files of the containers and
// pods that discovery finds ("ECS", "K8s", read in Docker mode). The tailer's task is a member of
// a `TailPool` (tail_pool.h), whose few workers serve every file of the process: it polls the file
// every second, and at once when the kernel tells that the file changed, through its `Seeker`,
// which keeps the followed file's descriptor open between polls, and takes each chunk, or an
// empty one when nothing was appended, straight on: it cuts the chunk into lines, decodes
// container-engine JSON lines in Docker mode, frames the lines with the source's framer and hands
// the chunk's records to `IngestBatch`, which runs them through the source's pipes on this same
// task. The empty chunks let a multi-line framer release a record it has held past its flush
// interval; with the plain framer, which holds nothing, an empty read at the position last
// committed is a poll that changes nothing, and neither opens a ticket nor commits. The task's
// steps never overlap, and a step reads at most kStepReads chunks: a file with more to read is
// queued again behind the other files, so that one busy file does not hold up the quiet ones. A
// step whose pipes are full waits in `IngestBatch` and holds its pool worker meanwhile (see `Stop`
// below).
//
// A file that grew a lot is read in chunks, one after the other, each framed and handed on before
// the next is read, so memory stays bounded however much a file grows between polls. A quiet
// file's chunks are small (kMinChunk); a file whose reads fill them has them doubled, up to 1 MiB.
// The read buffers come from and go back to the shared `ReadBuffers`, so a file that is not being
// read holds none; while many files are read at once, their budget may give a read less.
//
// Content the file holds when the tailer first sees it is skipped, unless `from_start` says the
// file is new (discovery found it after the instance started); a file that appears only after the
// tailer was made is read from its start. Rotations are followed: after a
// rename and create, or a delete and re-create, the old file is read to its end through the
// descriptor held, and the new file at the path is read from its start once the old one stayed
// without growth for the rotation grace time; every file the path names in between is kept and
// read in turn. A file truncated in place (copytruncate), or cut and grown again, is read again
// from its start, after the rest of its rotated copy when one is found beside it; each truncation
// is counted in the health ("truncated") and logged. A file that can not be opened
// (no permission) makes the health an error until it can; a missing file is not an error.
//
// Positions (`TailerOptions::positions`): the tailer keeps, in a book shared with later tailers,
// the position up to which it has handed records on: the followed file's device and inode, the
// offset past the last chunk the task has framed and the unfinished line it holds. It
// is updated after each chunk and once more at `Stop`. A tailer that finds a position for its path
// whose device and inode are those of the file at the path resumes there (and goes on with the
// unfinished line) instead of skipping what the file holds. When a rotation renamed that file
// away, it is read on under its new name, then the files kept aside with it, then the file at the
// path from its start; a position whose file is gone is dropped.
// Tailers of one family (`TailerOptions::family`, the glob their paths matched) know a file by its
// device and inode: one that another running tailer of the family follows is left to it, and one
// that a tailer of the family left (a rotation renamed it to a path the glob also matches) is read
// on from where that tailer stopped, never a second time.
// Deliveries: each chunk is handed on under a delivery ticket (pkg/delivery), which the steps that
// keep its lines to send later hold until their destination accepted them; the tailer's ledger
// (ledger.h) turns the completed tickets into the delivered offset, the end of the last whole line
// that every destination took. The book gets both offsets: the counted one (past the last chunk
// framed) and the delivered one, moved as deliveries complete, after the tailer stopped too. A
// tailer that resumes a position whose delivered offset is before its counted one reads from the
// delivered offset and hands the lines before the counted one on as read again
// (`delivery::Replaying`), so that the destinations get them and the rules do not count them twice.
// While the delivered mark is still in a file read before the counted one (the tailer moved on
// after a rotation), the book's position names that file with its delivered offset and lists the
// files read after it as rotated, each from where its reading began.
// `Stop` takes the task out of its pool and waits for a step that runs to end between two chunks,
// while the ingester still takes records;
// what is not read yet is past the recorded offset, so the next tailer reads it. Only when the
// task stays inside one chunk for `stop_wait` (pipes that no longer take anything) is the
// ingester stopped under it, and that chunk is left out of the
// position: it is read again rather than lost. A multi-line record the framer still holds is
// handed on at `Stop`.
//
// Thread-safety: `Start` and `Stop` are guarded by the running flag; the caller does not call
// them at the same time. The health function may run on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/task/clock.h"
#include "internal/ilog/message.h"
#include "internal/input/file/ledger.h"
#include "internal/input/file/lines.h"
#include "internal/input/file/positions.h"
#include "internal/input/file/read_buffers.h"
#include "internal/input/file/seeker.h"
#include "internal/input/file/tail_pool.h"
#include "internal/input/tailer_base.h"
#include "internal/types/interfaces.h"
#include "pkg/health/health.h"
#include "pkg/line/separator.h"
#include "pkg/metrics/counter.h"

namespace mv::input::file {

inline constexpr std::chrono::seconds kPollInterval{1};
// Records of a chunk handed to the ingester at a time.
inline constexpr size_t kIngestBatch = 256;
// How long a rotated-away file must stay without growth before the tailer moves to the new one.
inline constexpr std::chrono::seconds kRotateGrace{1};
// How long `Stop` lets the task finish the chunk it is framing.
inline constexpr std::chrono::seconds kStopWait{3};
// Chunks one step of the task reads before the other files of its pool get their turn.
inline constexpr int kStepReads = 4;

struct TailerOptions {
  // Where polls are timed (and the multi-line framer's age is read). Null: the real clock.
  base::Clock* clock = nullptr;
  std::chrono::nanoseconds poll_interval = kPollInterval;
  size_t max_chunk = kMaxChunk;
  // Measured on `clock`; zero or less moves on as soon as the old file is read to its end.
  std::chrono::nanoseconds rotate_grace = kRotateGrace;
  // The book that positions are kept in and taken from. Null: none, the file's content at the
  // first positioning is skipped.
  PositionBook* positions = nullptr;
  // Measured on the real clock, since `Stop` runs while an injected clock stands still.
  std::chrono::nanoseconds stop_wait = kStopWait;
  // Read what the file holds when the tailer is made instead of skipping it (a file discovered
  // after the instance started is new). A kept position still wins.
  bool from_start = false;
  // The tailers that know a file renamed from one of their paths to another as the same file
  // (see `PositionBook`); empty: the path alone.
  std::string family;
  // The workers the task runs on. Null: `TailPool::Default()`.
  TailPool* pool = nullptr;
  // Wake the task when the kernel tells that the file changed, besides polling. None: on the
  // real clock, off on an injected one (a test moves the tailer by its clock alone).
  std::optional<bool> change_notices;
  // Where read buffers come from. Null: `ReadBuffers::Shared()`.
  ReadBuffers* buffers = nullptr;
};

// The text of the JSON member "log" of one container-engine log line; empty when the member is
// missing. Fails with "failed to parse json log line: %s err: %v" when the line is not a JSON
// object.
base::Result<std::string> ExtractDockerLog(std::string_view line);

// Its health name is "<source id>-tailer". `Start` starts the task and registers the health
// function; `Stop` ends the task, stops the ingester, puts the position into the book (when there
// is one) and withdraws the health function.
class Tailer : public TailerBase {
 public:
  Tailer(const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
         TailerOptions options);
  ~Tailer() override;

  std::shared_ptr<health::Health> Health() const override;

  // Polls and queue items handled so far, so that tests can wait for a poll without sleeping.
  uint64_t pollsDone() const { return polls_done_.load(); }
  uint64_t itemsQueued() const { return items_queued_.load(); }
  uint64_t itemsForwarded() const { return items_forwarded_.load(); }
  // Test hook: the seeker before Start.
  Seeker& seekerForTest() { return seeker_; }

 private:
  // `name`: the source's id (`def.Name()`, made once).
  Tailer(std::string name, const records::SourceDef& def, std::shared_ptr<types::Ingester> ing,
         TailerOptions options);

  struct Item {
    std::string data;
    bool more = false;
    // The file and the offset just past `data`; none while no file was found.
    std::optional<Position> end;
    // An earlier tailer's unfinished line, to be held before `data` is cut.
    std::optional<std::string> restore;
  };

  base::Status StartTasks() override;
  // Takes the task out of its pool and waits for a running step to end between two chunks, at
  // most `stop_wait`; else flags `ingester_stopping_`, so that the chunk in flight is not
  // committed as read. The ingester is stopped next, then EndTasks waits for the step's end.
  void EndProducer() override;
  void EndTasks() override;
  void Stopped() override;

  // One step of the task on a pool worker: at most kStepReads chunks.
  StepOutcome step();
  // True when `item` is an empty read at the committed position, which changes nothing: no
  // ticket, no framing and no commit are needed for it.
  bool idle(const Item& item);
  // True when the book was last told of the very files the seeker holds now.
  bool publishedAsIs() const;
  void forwardItem(const Item& item);
  // Frames and hands on a part of a chunk (`forwardItem` marks the lines before `replay_until_`
  // as read again).
  void forwardPart(std::string_view data, bool more, int64_t start);
  // `forwardPart` with the plain framer outside Docker mode: each cut line is a message.
  template <bool kTrace>
  void framePlain(std::string_view data, bool more, int64_t start);
  // Hands on a full part of a chunk (of `data`, which begins at `start` in the file) whose last
  // line is `piece`, and goes on under a new ticket.
  [[gnu::noinline]] void handOnPart(std::vector<ilog::Message>& batch, std::string_view data,
                                    int64_t start, std::string_view piece);
  // Where `piece`, a line of `data` or the held line it completed, ends in the file; -1: not known
  // (no position, or a line cut at its length limit).
  static int64_t lineEnd(std::string_view data, int64_t start, std::string_view piece);
  // Seals the chunk's ticket at `end` and goes on under a new one (a long chunk is delivered in
  // parts of kIngestBatch lines).
  void nextTicket(int64_t end);
  void ingest(std::vector<std::string> records);
  void trackErr(const base::Error& err);
  // Counts an error in the health without logging it.
  void recordErr(const std::string& message);
  // Takes the seeker's truncation count and readability after one of its calls.
  void noteSeeker();
  // What the book knows of a file of the family, for the seeker.
  std::function<KnownFile(uint64_t dev, uint64_t ino)> familyFiles() const;
  // Applies the outcome of the book's position once the first positioning took place.
  void settleResume(Item* item);
  // The task's position after a chunk it framed, which began at `start` in its file.
  void commit(Position end, int64_t start);
  // The counted position the book gets: the committed one, or the earlier reader's while lines it
  // counted are read again.
  std::optional<Position> countedForBook() const;

  PositionBook* const book_;
  const std::string family_;
  // The book's position for the path as found, and as the seeker resumes from it: at the delivered
  // offset when that is before the counted one (the unfinished line is then read again too). On
  // the heap: most tailers have none.
  const std::unique_ptr<const Position> kept_;
  std::unique_ptr<Position> resume_;
  const std::string path_;  // before the seeker, which asks the book with it at its construction
  Seeker seeker_;
  std::shared_ptr<types::Ingester> ing_;
  std::atomic<bool> stopping_{false};
  const bool docker_mode_;           // lines are container-engine JSON lines
  const ilog::SharedText src_name_;  // the source id every message carries, shared
  mutable std::mutex mu_;
  // The error counts and the last error's text.
  struct Errors {
    std::shared_ptr<metrics::Counter> count;
    std::shared_ptr<metrics::Counter> last_ten_min;
    std::string last;
  };
  // Made at the first error (most tailers have none); under `mu_`.
  std::unique_ptr<Errors> errors_;
  LineCutter cutter_;
  std::shared_ptr<line::Separator> line_separator_;
  bool plain_lines_ = false;  // the framer is the plain one: each line is a record
  base::Clock& clock_;
  const std::chrono::nanoseconds poll_interval_;
  TailPool& pool_;
  const bool change_notices_;
  std::atomic<uint64_t> polls_done_{0};
  std::atomic<uint64_t> items_queued_{0};
  std::atomic<uint64_t> items_forwarded_{0};
  std::atomic<uint64_t> truncated_{0};
  std::atomic<bool> unreadable_{false};
  // The path's slot in the book from `Start` to `Stop`.
  std::shared_ptr<PositionBook::Slot> slot_;
  // What the producer task last told the book it follows besides its position.
  std::vector<std::pair<uint64_t, uint64_t>> published_;
  const std::chrono::nanoseconds stop_wait_;
  // Set before `Stop` stops the ingester under a task that is still framing.
  std::atomic<bool> ingester_stopping_{false};
  // What has been handed on; written by the task, read by `Stop` once it ended.
  std::optional<Position> committed_;
  // Where the position goes into the book; shared with the ledger's completions, which may come
  // after the tailer is gone, and touched only under the ledger's lock.
  struct Publisher {
    // A file this tailer read before the counted one, since the one the delivered mark is in.
    struct ReadFile {
      Position counted;   // where its reading ended
      int64_t begun = 0;  // where its reading began, at a line's start
    };
    PositionBook* book = nullptr;
    std::string path;
    std::optional<Position> counted;
    int64_t begun = 0;  // where the reading of the counted one began
    // Oldest first; those the delivered mark passed are dropped. A vector: it is empty but
    // across a rotation, and an empty deque already takes a block of about 600 bytes per tailer.
    std::vector<ReadFile> trail;
    // The files the seeker keeps aside to read after the counted one.
    std::vector<Position> aside;
    bool holding = false;                      // the tailer runs and holds the path in the book
    std::shared_ptr<PositionBook::Slot> slot;  // the path's, while holding
    // Puts the position and the files to read after it into the book. While the delivered mark
    // is in a file read before the counted one (a rotation), the position names that file with
    // its delivered offset, and the files after it are listed as rotated from where their reading
    // began, so that the next reader reads what was not delivered of each.
    void Publish(const std::optional<DeliveryLedger::Mark>& delivered);
  };
  std::shared_ptr<Publisher> publisher_;
  std::shared_ptr<DeliveryLedger> ledger_;
  // The ticket of the chunk being handed on and its file; null between chunks. Task only.
  delivery::Hold* ticket_ = nullptr;
  uint64_t ticket_dev_ = 0;
  uint64_t ticket_ino_ = 0;
  // Lines of the followed file that end before this offset were counted by an earlier reader (read
  // again because they were not delivered); -1: none.
  int64_t replay_until_ = -1;
  // Where the reading of the committed file began. Task only.
  int64_t committed_begun_ = 0;
  // The files kept aside at the last commit. Task only.
  std::vector<Position> committed_aside_;
  TailPool::Membership member_;
};

// Never fails; the result form matches the other kinds' constructors.
base::Result<std::unique_ptr<Tailer>> NewTailer(const records::SourceDef& def,
                                                std::shared_ptr<types::Ingester> ing,
                                                TailerOptions options = {});

}  // namespace mv::input::file
