#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent.hpp"
#include "base/context_wait.hpp"
#include "capture/sidecar.hpp"
#include "spool/integrity.hpp"
#include "stream/messages.hpp"

namespace corvane::agent {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

// The next time a ticker of `period` started at `last` fires after `now`;
// ticks missed while the loop was busy are not made up.
Steady::time_point NextTick(Steady::time_point last, Steady::duration period,
                            Steady::time_point now) {
  Steady::time_point next = last + period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

// What a refusal gives as its reason: its code, or its text without one.
const std::string& ReasonOf(const stream::Ack& ack) {
  return ack.code.empty() ? ack.reason : ack.code;
}

}  // namespace

asio::awaitable<void> Agent::ServeConnection(Context& ctx, stream::Client& client) {
  auto acks = client.Acks();
  auto executor = co_await asio::this_coro::executor;
  struct Serving {
    bool& flag;
    explicit Serving(bool& f) : flag(f) { flag = true; }
    ~Serving() { flag = false; }
  } serving(serving_);
  // One timer is the only thing the loop waits on; an acknowledgement, the
  // end of the connection and a stop request each cut the wait short.
  auto wake = std::make_shared<asio::steady_timer>(executor);
  acks->SetWaker([wake] { wake->cancel(); });
  CancelHook hook(ctx, executor, [wake] { wake->cancel(); });

  awaiting_first_confirmation_ = true;
  sent_audio_.clear();
  const auto start = Steady::now();
  auto next_work = start + timing_.work_tick;
  auto next_prune = start + timing_.prune_tick;
  for (;;) {
    while (auto ack = acks->Pop()) handleAck(*ack);
    if (acks->Closed() || ctx.Cancelled()) break;
    const auto now = Steady::now();
    if (now >= next_work) {
      retryReleases();
      sweeper_.Sweep();
      status_.Swept(sweeper_.unreadable(), sweeper_.first_unreadable());
      status_.WaitingForRoom(sweeper_.waiting_for_room());
      status_.CapturesFolderMissing(sweeper_.folder_missing());
      if (!co_await drain(ctx, client)) break;
      pruneArchive();
      next_work = NextTick(next_work, timing_.work_tick, Steady::now());
      continue;
    }
    if (now >= next_prune) {
      Prune();
      next_prune = NextTick(next_prune, timing_.prune_tick, Steady::now());
      continue;
    }
    wake->expires_at(std::min(next_work, next_prune));
    boost::system::error_code ignored;
    co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  acks->SetWaker(nullptr);
  // A confirmation released later, between connections, is no first call of
  // the next one.
  awaiting_first_confirmation_ = false;
}

asio::awaitable<bool> Agent::drain(Context& ctx, stream::Client& client) {
  // One call in memory at a time, in buffers reused from call to call: a
  // fresh buffer per call costs its page faults again every time. The order
  // comes from the spool's memory one call at a time, so a drain costs the
  // same per call however many wait.
  spool::Entry entry;
  std::optional<spool::Waiting> at;
  for (;;) {
    auto more = spool_.NextWaiting(at);
    if (!more) {
      log_.Error("cannot list the queue", {{"err", more.error()}});
      co_return true;
    }
    if (!*more) break;
    const std::string uid = at->uid;
    if (ctx.Cancelled()) co_return false;
    if (!spool_.ReadInto(uid, entry)) {
      // An envelope whose audio is gone (removed by hand, a disk fault) can
      // never be sent; left in "pending" it would wait there unseen.
      if (spool_.AudioMissing(uid)) setAsideDamaged(uid, "the audio is missing");
      continue;
    }
    // A service cannot use a call whose envelope or audio rotted on disk, and
    // sending it would hide the damage from the site.
    if (auto intact = spool::CheckEntry(entry); !intact) {
      setAsideDamaged(uid, intact.error().text());
      continue;
    }
    const std::string frame = stream::CallFrame(uid, entry.envelope);
    if (auto sent = co_await client.Send(frame, entry.audio, ctx); !sent) {
      // A stop request ends a send under way; that is no failure to report.
      if (ctx.Cancelled()) co_return false;
      log_.Warn("send failed, will retry on reconnect", {{"uid", uid}, {"err", sent.error()}});
      co_return false;
    }
    status_.Sent();
    std::string record = spool::AudioRecordOf(entry.envelope);
    // Sent again (reclaimed after the connection that got the answer
    // ended): the service's next answer decides, and an older one tried
    // again meanwhile could set aside a call it now confirms.
    std::erase_if(unreleased_, [&](const Unreleased& u) {
      return capture::SafeUID(u.ack.call_uid) == uid && u.sent_audio == record;
    });
    sent_audio_[uid].push_back(std::move(record));
    if (auto marked = spool_.MarkSent(uid); !marked) {
      log_.Error("could not mark a call sent", {{"uid", uid}, {"err", marked.error()}});
    }
  }
  co_return true;
}

void Agent::setAsideDamaged(const std::string& uid, std::string_view damage) {
  if (auto set_aside = spool_.SetAsideDamaged(uid, damage); !set_aside) {
    log_.Error("could not quarantine", {{"uid", uid}, {"err", set_aside.error()}});
    return;
  }
  status_.SetAside(uid, fmt::format("damaged: {}", damage));
}

void Agent::pruneArchive() {
  if (auto pruned = spool_.PruneArchive(spool::kArchiveKeep); !pruned) {
    log_.Warn("pruning the archive failed", {{"err", pruned.error()}});
  }
}

void Agent::handleAck(const stream::Ack& ack) {
  const std::string uid = capture::SafeUID(ack.call_uid);
  if (ack.type != "processed" && !ack.Terminal()) {
    if (ack.type != "accepted") {
      log_.Warn("unknown ack", {{"type", ack.type}, {"uid", ack.call_uid}});
    }
    return;
  }
  std::string sent_audio;
  if (auto sent = sent_audio_.find(uid); sent != sent_audio_.end()) {
    sent_audio = std::move(sent->second.front());
    sent->second.pop_front();
    if (sent->second.empty()) sent_audio_.erase(sent);
  }
  if (ack.Terminal()) {
    log_.Warn("call set aside",
              {{"uid", ack.call_uid}, {"type", ack.type}, {"reason", ReasonOf(ack)}});
  }
  if (release(ack, sent_audio, true)) return;
  // Without the record of what was sent, a later try could take another
  // recording staged under the uid since: only the service's next answer
  // may release such a call.
  if (sent_audio.empty()) return;
  const bool known = std::ranges::any_of(unreleased_, [&](const Unreleased& u) {
    return u.ack.call_uid == ack.call_uid && u.sent_audio == sent_audio;
  });
  if (!known) unreleased_.push_back({ack, std::move(sent_audio)});
}

bool Agent::release(const stream::Ack& ack, const std::string& sent_audio, bool first) {
  const std::string uid = capture::SafeUID(ack.call_uid);
  if (ack.type == "processed") {
    auto confirmed = spool_.Confirm(uid, sent_audio);
    if (confirmed) {
      status_.Confirmed();
      if (!first) log_.Info("confirmed call released after all", {{"uid", ack.call_uid}});
      if (awaiting_first_confirmation_) {
        awaiting_first_confirmation_ = false;
        log_.Info("first call of this connection confirmed", {{"uid", ack.call_uid}});
      }
      return true;
    }
    if (Is(confirmed.error(), spool::ErrNotHeld)) {
      if (first) log_.Debug("confirmation for a call we no longer hold", {{"uid", ack.call_uid}});
      return true;
    }
    if (first) {
      log_.Error("could not release a confirmed call",
                 {{"uid", ack.call_uid}, {"err", confirmed.error()}});
    }
    return false;
  }
  // An acknowledgement naming no call the spool could hold has nothing to
  // set aside; the warning before already says what it was.
  const std::string& reason = ReasonOf(ack);
  auto quarantined = spool_.Quarantine(uid, reason, sent_audio);
  if (quarantined) {
    status_.SetAside(ack.call_uid, fmt::format("{} ({})", ack.type, reason));
    if (!first) log_.Info("refused call set aside after all", {{"uid", ack.call_uid}});
    return true;
  }
  if (Is(quarantined.error(), spool::ErrNotHeld)) return true;
  if (first)
    log_.Error("could not quarantine", {{"uid", ack.call_uid}, {"err", quarantined.error()}});
  return false;
}

void Agent::retryReleases() {
  std::erase_if(unreleased_,
                [this](const Unreleased& u) { return release(u.ack, u.sent_audio, false); });
}

// A clock set back and put right again during an outage, unseen, would
// leave the captures written meanwhile below the watermark, passed over
// unsent; nothing is swept while disconnected, so the clock has its own tick.
asio::awaitable<void> Agent::WatchClock(Context& ctx) {
  // A local copy: g++ 12 miscompiles a coroutine that reads a member inside
  // its co_await expression.
  const auto tick = timing_.work_tick;
  for (;;) {
    if (!co_await SleepOrStop(ctx, tick)) co_return;
    CheckClock();
    if (!serving_) {
      sweeper_.Persist(spool::Flush::kIfDue);
      retryReleases();
    }
  }
}

void Agent::Prune() { prune::LogRun(log_, pruner_.Run(), cfg_.prune_captures); }

}  // namespace corvane::agent
