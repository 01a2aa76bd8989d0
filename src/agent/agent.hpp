// The running agent: its connection loop and the connected loop. Internal to
// the agent library; everything here runs on the agent's one event-loop
// thread, which alone changes the spool and the settled ledger.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "agent/serve.hpp"
#include "agent/status.hpp"
#include "agent/sweep.hpp"
#include "prune/pruner.hpp"
#include "spool/spool.hpp"
#include "stream/client.hpp"

namespace corvane::agent {

class Agent {
 public:
  Agent(const config::Config& cfg, spool::Spool& spool, Logger& log, const Timing& timing);

  // The connection loop: dials with back-off until `ctx` is cancelled.
  boost::asio::awaitable<void> Run(Context& ctx);
  // One capture pruning run with its log lines.
  void Prune();
  // Looks whether the settled record is ahead of the clock (Sweeper::CheckClock).
  void CheckClock() { sweeper_.CheckClock(); }
  // CheckClock every work tick, connected or not, until `ctx` is cancelled.
  boost::asio::awaitable<void> WatchClock(Context& ctx);
  // Called after every successful handshake (the updater's confirmation).
  void OnHandshake(std::function<void()> fn) { on_handshake_ = std::move(fn); }
  // The connected loop for one connection; returns when it ends, a send
  // fails or `ctx` is cancelled. Public for tests that drive it with a fake
  // client.
  boost::asio::awaitable<void> ServeConnection(Context& ctx, stream::Client& client);
  // What the agent met so far, for its status report.
  StatusModel& status() { return status_; }

 private:
  // Sends every waiting call; false when the connection is to be given up.
  boost::asio::awaitable<bool> drain(Context& ctx, stream::Client& client);
  void pruneArchive();
  void setAsideDamaged(const std::string& uid, std::string_view damage);
  void handleAck(const stream::Ack& ack);
  // Archives or sets aside the call an answer names; true when done with it
  // (also when the spool no longer holds it), false when the move failed.
  bool release(const stream::Ack& ack, const std::string& sent_audio, bool first);
  void retryReleases();

  const config::Config& cfg_;
  spool::Spool& spool_;
  Logger& log_;
  Timing timing_;
  std::unique_ptr<prune::SpoolView> spool_view_;
  prune::Pruner pruner_;
  Sweeper sweeper_;
  std::function<void()> on_handshake_;
  StatusModel status_;
  // No call confirmed yet on the connection being served: the first one is
  // logged, so that the log shows calls flowing, not only a connection.
  bool awaiting_first_confirmation_ = false;
  bool serving_ = false;  // a connection's loop runs, and its sweeps write the ledger
  // The audio record of each call sent on that connection, by uid in the
  // order sent, until its acknowledgement: the answer is about that
  // recording, not about another under the same uid that the spool may hold
  // by then.
  std::map<std::string, std::deque<std::string>, std::less<>> sent_audio_;
  // Answers whose move failed (a folder the agent cannot write, a full
  // disk), tried again at every work tick, across connections too: the
  // service gave its answer once, and the call would hold its room in the
  // spool until the connection ended and it was sent again.
  struct Unreleased {
    stream::Ack ack;
    std::string sent_audio;
  };
  std::vector<Unreleased> unreleased_;
};

}  // namespace corvane::agent
