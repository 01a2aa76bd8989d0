// Access lists standing in for POSIX mode bits.
#include <aclapi.h>
#include <windows.h>

#include <vector>

#include "base/win32.hpp"
#include "base/win32_files.hpp"

namespace corvane::detail {

namespace {

using Sid = std::vector<BYTE>;

// Fills `sid` with a copy of the SID of the account the process runs as, taken from the process
// token. `Handle` owns the token, so every later return closes it.
std::error_code currentUser(Sid& sid) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastWin32Error();
  Handle token(raw);
  DWORD size = 0;
  // This call has no buffer and is expected to fail; it is made only to learn the size, so its
  // result is ignored. A size still at 0 means nothing was learned, and the next check reports
  // that.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return LastWin32Error();
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const BYTE*>(user);
  // The SID lies inside `buffer`, which is freed on return, so its bytes are copied out.
  sid.assign(bytes, bytes + GetLengthSid(user));
  return {};
}

// Starts with room for the largest possible SID, then trims `sid` to the length CreateWellKnownSid
// wrote back.
std::error_code wellKnown(WELL_KNOWN_SID_TYPE type, Sid& sid) {
  DWORD size = SECURITY_MAX_SID_SIZE;
  sid.resize(size);
  if (!CreateWellKnownSid(type, nullptr, sid.data(), &size)) return LastWin32Error();
  sid.resize(size);
  return {};
}

// The entry points into `sid` and does not copy it. The caller must keep that vector alive and
// unresized until the list has been built.
EXPLICIT_ACCESS_W grant(Sid& sid, DWORD rights, bool container) {
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = rights;
  entry.grfAccessMode = SET_ACCESS;
  // Entries on a directory pass down to the files and directories in it; a plain file has nothing
  // below it.
  entry.grfInheritance = container ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
  return entry;
}

}  // namespace

std::error_code MakeAccessList(mode_t mode, bool container, AclPtr& out) {
  // Declared before `entries`, which points into them, and alive until the list is built.
  Sid user, admins, system, users;
  if (auto err = currentUser(user)) return err;
  if (auto err = wellKnown(WinBuiltinAdministratorsSid, admins)) return err;
  if (auto err = wellKnown(WinLocalSystemSid, system)) return err;
  std::vector<EXPLICIT_ACCESS_W> entries = {
      grant(user, FILE_ALL_ACCESS, container),
      grant(admins, FILE_ALL_ACCESS, container),
      grant(system, FILE_ALL_ACCESS, container),
  };
  // Looks only at the read and execute bits for others: 0644 & 05 is 4, so Users get an entry;
  // 0600 & 05 is 0, so they get none.
  if ((mode & 05) != 0) {
    if (auto err = wellKnown(WinBuiltinUsersSid, users)) return err;
    entries.push_back(grant(users, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, container));
  }
  ACL* acl = nullptr;
  // With no old list to merge, the result holds exactly these entries.
  const DWORD rc =
      SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &acl);
  if (rc != ERROR_SUCCESS) return Win32Error(rc);
  out.reset(acl);
  return {};
}

// The descriptor keeps the `acl` pointer, so the list must outlive this object.
ProtectedSecurity::ProtectedSecurity(ACL* acl) {
  InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
  // Keeps inheritable entries of the parent directory from being added to the list.
  SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

}  // namespace corvane::detail

namespace corvane {

Status SetFileMode(const std::string& path, mode_t mode) {
  // Needed first because MakeAccessList must know whether the path is a directory.
  auto info = StatPath(path);
  if (!info) return Fail(PathError("chmod", path, FindCode(info.error())));
  detail::AclPtr acl;
  if (auto err = detail::MakeAccessList(mode, info->is_dir, acl)) {
    return Fail(PathError("chmod", path, err));
  }
  std::wstring wide = WidePath(path);
  const DWORD rc = SetNamedSecurityInfoW(
      wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, acl.get(), nullptr);
  if (rc != ERROR_SUCCESS) return Fail(PathError("chmod", path, Win32Error(rc)));
  return {};
}

}  // namespace corvane
