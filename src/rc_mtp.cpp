// The MTP bridge: a phone in "File transfer" mode is reached through folders
// (a gvfs mount of the desktop, or jmtpfs on a private folder), walked by an
// embedded sh script run as a child, so a vanished device can only stall that
// child, never a server thread.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "rc.h"
#include "util.h"

namespace {

// Line protocol on standard output: DIAG|text ... NOTFOUND, or DEVICE|label
// followed by SLOT|id|date|size lines and EMPTY|id for a slot folder without
// its KMZ (list), OK (pull, push) or MISMATCH
// (push: the slot's file does not hold the bytes sent); ERROR|text for a
// missing slot or file. Uncaught failures exit non-zero with a message
// on standard error.
constexpr std::string_view kMtpScript = R"SH(
set -u
nl='
'
# Starting a program takes long on a busy machine, and a walk compares many
# names: the helpers below start one only when the text needs it.
lc() { printf '%s' "$1" | tr 'A-Z' 'a-z'; }
one() {
  case $1 in
  *[[:cntrl:]]*) printf '%s' "$1" | tr '\r\n' '  ' ;;
  *) printf '%s' "$1" ;;
  esac
}
# first entry of folder $1 named $2 in any letter case that passes test $3;
# only a name of the same length can be one, and the exact name needs no lowering
child() {
  want=''
  for e in "$1"/*; do
    [ "$3" "$e" ] || continue
    n=${e##*/}
    [ "$n" = "$2" ] && { printf '%s' "$e"; return 0; }
    [ ${#n} -eq ${#2} ] || continue
    [ -n "$want" ] || want=$(lc "$2")
    [ "$(lc "$n")" = "$want" ] && { printf '%s' "$e"; return 0; }
  done
  return 1
}
diags=''
add_diag() { diags="$diags$(one "$1")$nl"; }
found=''
label=''
try_device() {
  dev=$1
  name=$2
  if ! ls -A "$dev" >/dev/null 2>&1; then
    add_diag "$name: cannot open (unlock the RC / choose File transfer)"
    return 1
  fi
  storages=0
  for st in "$dev"/*; do
    [ -d "$st" ] || continue
    storages=$((storages + 1))
    sname=${st##*/}
    if ! an=$(child "$st" Android -d); then add_diag "$name/$sname: no Android folder"; continue; fi
    if ! da=$(child "$an" data -d); then add_diag "$name/$sname/Android: no data folder"; continue; fi
    pk=$(for p in "$da"/*; do
           b=${p##*/}
           [ -d "$p" ] || continue
           case $b in *"$nl"*) continue ;; esac
           case $b in [Dd][Jj][Ii].[Gg][Oo]*) printf '%s\n' "$b" ;; esac
         done | LC_ALL=C sort -r -f)
    if [ -z "$pk" ]; then
      add_diag "$name/$sname/Android/data: no dji.go.* folder (open DJI Fly once)"
      continue
    fi
    while IFS= read -r p; do
      if ! fi=$(child "$da/$p" files -d); then add_diag "$p: no files folder"; continue; fi
      if ! wp=$(child "$fi" waypoint -d); then
        add_diag "$p/files: no waypoint folder (save one waypoint mission in DJI Fly first)"
        continue
      fi
      found=$wp
      label="$name - $p"
      return 0
    done <<EOF
$pk
EOF
  done
  [ "$storages" -eq 0 ] && add_diag "$name: no storage visible (unlock the RC, USB mode File transfer)"
  return 1
}
walk() {
  rest=${QV_MTP_ROOTS:-}
  while [ -n "$rest" ]; do
    root=${rest%%:*}
    case $rest in *:*) rest=${rest#*:} ;; *) rest='' ;; esac
    [ -n "$root" ] || continue
    try_device "$root" "$(one "${root##*/}")" && return 0
  done
  for g in "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}"/gvfs/mtp:host=*; do
    [ -d "$g" ] || continue
    gname=${g##*/}
    try_device "$g" "$(one "${gname#mtp:host=}")" && return 0
  done
  if [ -n "${QV_MOUNT:-}" ] && command -v jmtpfs >/dev/null 2>&1; then
    if jmtpfs "$QV_MOUNT" </dev/null >/dev/null 2>&1; then
      try_device "$QV_MOUNT" "MTP device" && return 0
    fi
  fi
  return 1
}
if ! walk; then
  printf '%s' "$diags" | while IFS= read -r d; do printf 'DIAG|%s\n' "$d"; done
  echo NOTFOUND
  exit 0
fi
printf 'DEVICE|%s\n' "$(one "$label")"
case $QV_MODE in
list)
  for s in "$found"/*; do
    [ -d "$s" ] || continue
    id=${s##*/}
    case $id in *"$nl"* | *'|'*) continue ;; esac
    k=$(child "$s" "$id.kmz" -f) || { printf 'EMPTY|%s\n' "$id"; continue; }
    d=$(date -u -r "$k" '+%Y-%m-%dT%H:%M:%S' 2>/dev/null) || d=''
    z=$(stat -L -c %s "$k" 2>/dev/null) || z=''
    printf 'SLOT|%s|%s|%s\n' "$id" "$d" "$z"
  done
  ;;
pull)
  s=$(child "$found" "$QV_UUID" -d) || { echo 'ERROR|mission slot not found'; exit 0; }
  k=$(child "$s" "$QV_UUID.kmz" -f) || { echo 'ERROR|kmz not found'; exit 0; }
  cp "$k" "$QV_DEST/" || exit 1
  echo OK
  ;;
push)
  s=$(child "$found" "$QV_UUID" -d) || { echo 'ERROR|mission slot not found'; exit 0; }
  k=$(child "$s" "$QV_UUID.kmz" -f) || k="$s/$QV_UUID.kmz"
  [ -f "$QV_FILE" ] || { echo "no mission file to send: $QV_FILE" >&2; exit 1; }
  t="$s/$QV_UUID.kmz.part"
  # Whether file $1 holds exactly the bytes sent; the device may show them
  # late, so it is read again after QV_PAUSE seconds, four times in all.
  same() {
    n=0
    until cmp -s "$QV_FILE" "$1"; do
      n=$((n + 1))
      [ "$n" -ge 4 ] && return 1
      sleep "$QV_PAUSE"
    done
  }
  # The new file goes in under another name and takes the old one's place only
  # once its bytes are confirmed, so a failed copy leaves the slot's file as it
  # was. Where the mount cannot rename, it is written over the old file in
  # place, which is never removed first. A failed copy is tried once more.
  why=''
  for try in 1 2; do
    rm -f "$t" 2>/dev/null
    if ! err=$(cp "$QV_FILE" "$t" 2>&1); then why=copy; continue; fi
    if ! same "$t"; then why=bytes; continue; fi
    mv -f "$t" "$k" 2>/dev/null && { why=''; break; }
    rm -f "$t" 2>/dev/null
    if err=$(cp "$QV_FILE" "$k" 2>&1); then why=''; break; fi
    why=copy
  done
  rm -f "$t" 2>/dev/null
  case $why in
  copy) printf '%s\n' "${err:-the copy to the device failed}" >&2; exit 1 ;;
  bytes) echo MISMATCH ;;
  *) if same "$k"; then echo OK; else echo MISMATCH; fi ;;
  esac
  ;;
*)
  echo 'ERROR|unknown mode'
  ;;
esac
exit 0
)SH";

// Counted in characters, not bytes, and taken from the end of the error output, where the message
// of the command that made the script give up stands.
constexpr std::size_t kErrorTailChars = 400;

// Atomic because set_mtp_confirm_pause can swap it while another thread starts a script. Each run
// reads it once into QV_PAUSE, so a change reaches only later runs. The script's same() sleeps at
// most three times per comparison, so 500 ms adds up to 1.5 s to one that fails.
std::atomic<std::int64_t> confirm_pause_ms{500};

// "0.500" for 500 ms: the seconds as sleep reads them.
std::string seconds_text(std::int64_t ms) {
  // Needs ms to be zero or more, which the clamp in set_mtp_confirm_pause ensures: a minus sign
  // would upset the padding length below.
  std::string fraction = int_text(ms % 1000);
  // The remainder loses its leading zeros as a number, so they are put back: 1050 ms leaves 50,
  // padded to "050", giving "1.050" and not "1.50".
  fraction.insert(0, 3 - fraction.size(), '0');
  return int_text(ms / 1000) + "." + fraction;
}

// Changes only a to z, whatever the locale, so a parameter key such as "uuid" becomes the UUID of
// QV_UUID, the exact spelling the script reads.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The last `count` characters of UTF-8 text.
std::string last_characters(const std::string& text, std::size_t count) {
  // Walks backwards from the end, so only the kept tail is looked at, however long the text is.
  std::size_t start = text.size();
  std::size_t taken = 0;
  while (start > 0 && taken < count) {
    --start;
    // Bytes of the form 10xxxxxx continue a character, so only its lead byte counts and the cut
    // never splits one. With "aé" (61 C3 A9) and count 1, A9 is passed over, C3 is counted, and
    // the result starts at C3.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++taken;
  }
  return text.substr(start);
}

// Lazily unmounts a folder jmtpfs may have used, then removes only the empty
// folder: never its contents, which may be the phone's own files.
void release_mount_folder(const std::filesystem::path& folder) {
  // rmdir fails on a mount point and on a folder with contents, so success means nothing is
  // mounted here and no unmount child is needed.
  if (::rmdir(folder.c_str()) == 0) return;
  // The second name is tried only when the first program could not be started. A run that
  // finished, even with a failing exit code, or one that hit its time-out ends the loop.
  for (const char* program : {"fusermount", "fusermount3"}) {
    // The -z option detaches the mount even while it is busy, and the limit keeps a stalled device
    // from holding the caller. If the unmount fails, the last rmdir fails too and the folder stays
    // behind with its contents untouched.
    auto run = run_with_timeout(ChildCommand{{program, "-u", "-z", folder.string()}, {}}, std::chrono::seconds(10));
    if (run || !run.error().starts_with("could not start")) break;
  }
  ::rmdir(folder.c_str());
}

}  // namespace

// The exit code is judged first, then the lines, because the script also exits with 0 after an
// ERROR line. NOTFOUND and MISMATCH are not errors here: they come back as ordinary lines, and the
// caller has to look for them.
std::expected<std::vector<std::string>, std::string> read_mtp_output(const ChildOutput& output) {
  if (!output.success) {
    // Converted before it is cut, so last_characters counts on repaired UTF-8 and not on raw
    // device or tool output.
    const std::string tail = last_characters(bytes_to_string_lossy(output.err), kErrorTailChars);
    if (trim_white_space(tail).empty()) return std::unexpected(std::string("MTP transfer failed"));
    return std::unexpected(tail);
  }
  auto lines = trimmed_lines(bytes_to_string_lossy(output.out));
  // The first ERROR line replaces the whole result, including the DEVICE line the script printed
  // before it.
  for (const auto& line : lines) {
    if (!line.starts_with("ERROR|")) continue;
    const std::string text = line.substr(6);
    return std::unexpected(text.empty() ? std::string("MTP transfer failed") : text);
  }
  return lines;
}

// Each run gets its own mount folder, so two runs never share a jmtpfs mount. The values a mode
// needs must be in params: uuid and dest for a pull, uuid and file for a push. The script runs
// under set -u, so a missing one makes it stop with a failing exit code.
std::expected<std::vector<std::string>, std::string> run_mtp_script(
    std::string_view mode, const std::vector<std::pair<std::string, std::string>>& params,
    std::chrono::milliseconds limit) {
  auto mount = make_temp_dir("mtp");
  if (!mount) return std::unexpected(mount.error());
  ChildCommand command;
  // The last argument becomes the script's $0. Parameters travel in the environment instead of the
  // script text, so quotes, spaces or dollar signs in a path are never parsed as shell code.
  command.argv = {"/bin/sh", "-c", std::string(kMtpScript), "qv_mtp"};
  // The child's own environment: the server's stays untouched.
  command.env.push_back("QV_MODE=" + std::string(mode));
  for (const auto& [key, value] : params) command.env.push_back("QV_" + upper_ascii(key) + "=" + value);
  // The script mounts here only after the QV_MTP_ROOTS folders and the gvfs mounts have led to no
  // waypoint folder.
  command.env.push_back("QV_MOUNT=" + mount->string());
  command.env.push_back("QV_PAUSE=" + seconds_text(confirm_pause_ms.load()));
  auto run = run_with_timeout(command, limit);
  // Done before the result is checked, so a run that failed or timed out also gives up its folder;
  // a jmtpfs mount can outlive the script that started it.
  release_mount_folder(*mount);
  if (!run) return std::unexpected(run.error());
  return read_mtp_output(*run);
}

std::chrono::milliseconds set_mtp_confirm_pause(std::chrono::milliseconds pause) {
  // Zero makes the script read again at once. The upper bound is one minute per pause.
  const std::int64_t ms = std::clamp<std::int64_t>(pause.count(), 0, 60'000);
  return std::chrono::milliseconds(confirm_pause_ms.exchange(ms));
}

// Uses only the DIAG lines and skips the closing NOTFOUND, so the whole output of a run can be
// passed in.
std::string mtp_not_found_message(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (!line.starts_with("DIAG|")) continue;
    if (!joined.empty()) joined += " \u00B7 ";
    joined += line.substr(5);
  }
  // Each device folder the script tries and rejects leaves at least one DIAG line, so no text here
  // means there was no folder to try, and the user is told how to make the device visible.
  if (joined.empty())
    return "No RC / phone visible via file transfer (MTP). Unlock the RC and choose 'File transfer' in the USB "
           "prompt (looks in Internal shared storage/Android/data/dji.go.*/files/waypoint).";
  return "File transfer (MTP) found the device but no DJI Fly waypoint folder: " + joined + ".";
}
