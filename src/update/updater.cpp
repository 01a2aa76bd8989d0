/*
 * Carries an update from the published tag to the call that swaps the program file, and decides
 * whether to start one at all. Run drives the cycle: Check fetches the tag, manifest and signature
 * and proves them, Run applies its version, rollback and queue gates, and Install downloads the
 * file, compares size and checksum, and hands the bytes to stageAndSwap. Each stage returns its
 * error, and Run turns it into a log line. The public fields set by New steer all of this and must
 * be in place before the first call.
 */
#include "update/updater.hpp"

#include <fmt/chrono.h>

#include <filesystem>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/version.hpp"
#include "update/fetch.hpp"
#include "update/release.hpp"
#include "update/signature.hpp"

namespace corvane::update {

namespace {

using Steady = std::chrono::steady_clock;
// Inclusive: 50 waiting calls still allow an update, 51 defer it.
constexpr std::int64_t kShallowQueue = 50;

// "self-update is off: <why>", testable as ErrSelfUpdateOff.
Error Off(std::string_view why) {
  // The sentinel is joined in beside the text so that Run can recognise this refusal with Is.
  return Error::Joined(fmt::format("{}: {}", ErrSelfUpdateOff.text, why),
                       {Error(ErrSelfUpdateOff)});
}

Result<std::string> OwnPath() {
  auto path = ExecutablePath();
  if (!path) return Fail(Wrap(path.error(), "cannot find my own path"));
  return path;
}

// The earlier of `deadline` and `within` from now.
Steady::time_point Within(Steady::duration within, Steady::time_point deadline) {
  // With 30 seconds wanted and 10 left before the deadline, the result is 10 seconds from now.
  return std::min(deadline, Steady::now() + within);
}

}  // namespace

const Sentinel ErrSelfUpdateOff{"self-update is off"};

std::string DefaultBaseURL() { return std::string(ReleaseBaseURL()); }
std::string DefaultPublicKey() { return std::string(ReleasePublicKey()); }

std::chrono::steady_clock::duration ProbationTime() {
  constexpr auto kDefault = std::chrono::minutes(30);
  const std::string text = GetEnv("CORVANE_PROBATION_SECONDS");
  // Whole seconds only, and few enough digits that any value fits.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return kDefault;
  }
  // At most nine digits reach this point, so stoll cannot throw, and 999999999 seconds is still
  // below 10^18 nanoseconds, which a 64-bit count holds. "0" is accepted and gives a probation of
  // no length.
  return std::chrono::seconds(std::stoll(text));
}

Result<std::unique_ptr<Updater>> Updater::New(std::string version, std::string base_url,
                                              std::string public_key, const Queue* queue,
                                              Restart restart, Logger& log) {
  auto exe = OwnPath();
  if (!exe) return Fail(exe.error());
  std::unique_ptr<Updater> u(new Updater());
  u->version = std::move(version);
  u->base_url = base_url.empty() ? DefaultBaseURL() : std::move(base_url);
  // Paths are appended as "/VERSION" and the like, so a slash kept here would be doubled.
  if (u->base_url.ends_with('/')) u->base_url.pop_back();
  u->public_key = public_key.empty() ? DefaultPublicKey() : std::move(public_key);
  u->exe_path = std::move(*exe);
  u->queue = queue;
  u->restart = std::move(restart);
  u->log = &log;
  // A fixed delay replaces both waits; with the spreads at zero randomBelow adds nothing.
  if (const auto fixed = FixedUpdateDelay()) {
    u->first_delay_base = u->interval_base = *fixed;
    u->first_delay_spread = u->interval_spread = Duration::zero();
  }
  return u;
}

Status Updater::Enabled() const {
  // The build's default key may itself be empty, so this is tested after New has filled it in. The
  // first reason found is the one reported.
  if (public_key.empty()) return Fail(Off("this build carries no signing key"));
  if (base_url.empty()) return Fail(Off("no release url is configured"));
  if (!IsRelease(version))
    return Fail(Off(fmt::format("{} is not a release build", Quote(version))));
  return {};
}

Result<std::string> Updater::fetch(Context& ctx, Steady::time_point deadline,
                                   const std::string& url, std::size_t limit) const {
  return HttpGet(ctx, {.url = url,
                       .limit = limit,
                       .user_agent = "corvane-agent/" + version,
                       .deadline = deadline,
                       .overall = http_timeout});
}

Result<Manifest> Updater::Check(Context& ctx) {
  if (auto enabled = Enabled(); !enabled) return Fail(enabled.error());
  // One deadline spans all three fetches: if VERSION takes 20 of the 30 seconds, the manifest and
  // its signature share the remaining 10.
  const auto deadline = Steady::now() + check_timeout;
  auto body = fetch(ctx, deadline, base_url + "/VERSION", kVersionLimit);
  if (!body) return Fail(body.error());
  auto tag = PublishedTag(*body);
  if (!tag) return Fail(tag.error());
  const std::string folder = base_url + "/" + *tag;
  auto manifest_bytes = fetch(ctx, deadline, folder + "/manifest.json", kManifestLimit);
  if (!manifest_bytes) return Fail(manifest_bytes.error());
  auto signature = fetch(ctx, deadline, folder + "/manifest.json.sig", kSignatureLimit);
  if (!signature) return Fail(Wrap(signature.error(), "fetching the signature"));
  // No field of the manifest is used before this point; until then it is only bytes.
  return ProveManifest(*tag, *manifest_bytes, *signature, public_key);
}

Status Updater::Install(Context& ctx, const Manifest& manifest) {
  const auto artifact = manifest.ForThisPlatform();
  if (!artifact) {
    return Fail(Error(
        fmt::format("release {} has no {}/{} binary", manifest.version, ThisOS(), ThisArch())));
  }
  const std::string url = fmt::format("{}/{}/{}", base_url, manifest.version, artifact->path);
  const auto deadline = Steady::now() + install_timeout;
  // One byte more than announced, so that a longer file is noticed.
  const std::size_t limit =
      artifact->bytes < 0
          ? 0
          : static_cast<std::size_t>(std::min<std::int64_t>(artifact->bytes, INT64_MAX - 1)) + 1;
  // For 1000 announced bytes the limit is 1001. A negative size gives 0, and the largest value is
  // lowered by one first so that adding one cannot overflow.
  auto bytes = fetch(ctx, deadline, url, limit);
  if (!bytes) return Fail(bytes.error());
  // A negative announced size equals no download, so it is refused here at the latest.
  if (static_cast<std::int64_t>(bytes->size()) != artifact->bytes) {
    return Fail(Error(
        fmt::format("downloaded {} bytes, the manifest says {}", bytes->size(), artifact->bytes)));
  }
  auto digest = Sha256Hex(std::as_bytes(std::span(*bytes)));
  if (!digest) return Fail(digest.error());
  // Compared as text, so the manifest must write the digest in the same letter case as Sha256Hex.
  if (*digest != artifact->sha256) {
    return Fail(Error(fmt::format("checksum mismatch: got {}, the signed manifest says {}", *digest,
                                  artifact->sha256)));
  }
  // The same deadline goes on to the test run, which gets only the time the download left over.
  return stageAndSwap(ctx, deadline, manifest, *bytes);
}

// stageAndSwap calls this on the staged file before any rename, so a binary that cannot start or
// reports another version never takes the executable's name. After trimming, the output must equal
// the version exactly.
Status Updater::verifyRuns(Context& ctx, Steady::time_point deadline, const std::string& path,
                           const std::string& want) const {
  auto out = RunForOutput({path, "--version"}, ctx, Within(run_timeout, deadline));
  if (!out) return Fail(Wrap(out.error(), "the downloaded binary will not run"));
  const std::string_view got = TrimSpace(*out);
  if (got != want) {
    return Fail(Error(fmt::format("the downloaded binary reports version {}, the manifest says {}",
                                  Quote(got), Quote(want))));
  }
  return {};
}

void Updater::Run(Context& ctx) {
  auto manifest = Check(ctx);
  if (!manifest) {
    // Self-update being off is a normal state, for instance in a build that is not a release, so
    // it is not logged as a failure.
    if (!Is(manifest.error(), ErrSelfUpdateOff)) {
      log->Warn("update check failed", {{"err", manifest.error()}});
    }
    return;
  }
  log->Info("checked for updates", {{"running", version}, {"published", manifest->version}});
  // An empty minimum forces nothing. Being forced skips the queue gate only; the two gates before
  // it still apply.
  const bool forced =
      !manifest->minimum_version.empty() && CompareVersions(version, manifest->minimum_version) < 0;
  // Equal or older releases stop here, even when forced, so Run never moves to a lower version.
  if (CompareVersions(manifest->version, version) <= 0) return;
  if (auto fresh = NotRolledBackHere(manifest->version); !fresh) {
    // Installed again, it would only fail again: its probation would hold
    // the site dark at every check.
    log->Warn("not installing a release that was rolled back on this site",
              {{"available", manifest->version}, {"err", fresh.error()}});
    return;
  }
  if (!forced && !queueIsShallow()) {
    log->Info("skipping an available update while the queue is deep",
              {{"available", manifest->version}, {"running", version}});
    return;
  }
  if (forced) {
    log->Warn("the running version is below the published minimum; updating now",
              {{"running", version}, {"minimum", manifest->minimum_version}});
  }
  if (auto installed = Install(ctx, *manifest); !installed) {
    log->Error("update failed; staying on the running version",
               {{"target", manifest->version}, {"err", installed.error()}});
    return;
  }
  log->Info("update installed, restarting", {{"from", version}, {"to", manifest->version}});
  // Also reached when another installer had already placed this release, since stageAndSwap
  // reports that as success. Without a callback the new file waits for the next start.
  if (restart) restart("updated to " + manifest->version);
}

Status Updater::NotRolledBackHere(std::string_view tag) const {
  const std::string rejected = exe_path + ".rejected";
  auto bytes = ReadFile(rejected);
  // A missing or unreadable ".rejected" blocks nothing.
  if (!bytes) return {};
  // The version is read from the file's bytes, without running it. Only that exact tag is held
  // back: a rejected v0.1.3 does not stop v0.1.4.
  if (ReadStamp(*bytes, kVersionStamp) != std::optional<std::string>(tag)) return {};
  return Fail(Error(
      fmt::format("{} was rolled back on this site; remove {} to let it be installed once more",
                  tag, rejected)));
}

bool Updater::queueIsShallow() const {
  // No queue means nothing to wait for, while a queue that cannot be measured counts as deep.
  if (queue == nullptr) return true;
  auto depth = queue->Depth();
  if (!depth) {
    log->Warn("cannot measure the queue; deferring the update", {{"err", depth.error()}});
    return false;
  }
  return *depth <= kShallowQueue;
}

Updater::Duration Updater::randomBelow(Duration spread) {
  // Needed before the draw: a zero spread would ask for the range 0 to -1, which the distribution
  // does not allow.
  if (spread <= Duration::zero()) return Duration::zero();
  // Drawing changes the generator's state, so concurrent callers must take turns.
  const std::lock_guard lock(random_mu_);
  std::uniform_int_distribution<Duration::rep> pick(0, spread.count() - 1);
  return Duration(pick(random_));
}

Updater::Duration Updater::FirstDelay() {
  // The spread itself is never drawn, so the defaults give 5 minutes up to just under 35.
  return first_delay_base + randomBelow(first_delay_spread);
}

Updater::Duration Updater::Interval() { return interval_base + randomBelow(interval_spread); }

}  // namespace corvane::update
