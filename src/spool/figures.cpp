// The queue's figures for the agent's status report.
#include "spool/dir.hpp"
#include "spool/spool.hpp"

namespace corvane::spool {

Result<QueueFigures> Spool::Figures() const {
  QueueFigures figures;
  std::string uid;
  for (const std::string_view state : {kPending, kSent}) {
    const std::string dir = stateDir(state);
    auto names = ListNames(dir);
    if (!names) return Fail(names.error());
    for (const std::string& name : *names) {
      auto info = StatFile(dir + '/' + name);
      if (!info) continue;  // moved or removed since the listing
      figures.bytes += info->size;
      if (!EnvelopeUID(name, uid)) continue;
      ++(state == kPending ? figures.pending : figures.sent);
      if (!figures.oldest || info->modified < *figures.oldest) figures.oldest = info->modified;
    }
  }
  return figures;
}

}  // namespace corvane::spool
