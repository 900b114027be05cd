// The platform layer: everything the back end needs from the operating system,
// behind one interface. platform_posix.cc implements it for Linux, the only
// system built so far; a Windows implementation does not exist yet and would
// go behind this same header. No other part of the program includes
// operating-system headers.
//
// Conventions: paths are std::filesystem::path; an operation that can fail
// returns a Result or Status (common/result.h) whose error is the text shown
// to the player, made by io_error_text() for operating-system errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

using Path = std::filesystem::path;

// ---- Error texts -----------------------------------------------------------

// The operating system's message for error number `code`, followed by
// " (os error <code>)", e.g. "No such file or directory (os error 2)".
std::string io_error_text(int code);
std::string io_error_text(const std::error_code& ec);

// What an error text that ends as io_error_text's does says of its cause,
// for the advice that goes with it: the disk (or the user's quota) is full;
// the file or folder, or the drive it is on, is not there any more; the
// system does not let it be changed (permissions, a read-only mount, an
// immutable attribute); anything else, or a text of another kind.
enum class ErrorCause { kNoSpace, kGone, kNotPermitted, kOther };
ErrorCause error_cause(std::string_view error_text);

// The text for bytes that were to be read as text but are not UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// ---- Path text ---------------------------------------------------------------

// A path as UTF-8 text for the player: on Linux its bytes, each invalid UTF-8
// sequence replaced by U+FFFD.
std::string path_text(const Path& path);
// The path that UTF-8 text names (the inverse of path_text for valid text).
Path path_from_text(std::string_view utf8);

// ---- Known folders -------------------------------------------------------------

// The per-user folder for application data: $XDG_DATA_HOME, else
// $HOME/.local/share. None when no absolute folder can be had.
std::optional<Path> user_data_dir();
// The user's home folder ($HOME, else the password database); none if unknown.
std::optional<Path> home_dir();

// ---- File system -----------------------------------------------------------------

// True when `path` is an existing regular file / folder, links followed.
// A path whose attributes cannot be read counts as absent.
bool is_file(const Path& path);
bool is_dir(const Path& path);
// True when the attributes of `path` can be read, links followed (a file, a
// folder or anything else).
bool exists(const Path& path);
// True when nothing is at `path` yet, links followed: no such name (nor a
// folder on the way), or a link, or a chain of links, that leads to nothing.
// Attributes unreadable for any other reason (a loop of links, a folder that
// may not be searched) are not "nothing there".
bool is_missing(const Path& path);
// True when anything (file, folder, link, dangling link) exists at `path`
// without following a final link.
bool exists_no_follow(const Path& path);

// What tells one version of a file from another without reading it: the
// file's identity (device and inode, or volume and file index) and its change
// marks. Any write changes the size or a time, so equal identities mean equal
// content as long as the times are fine enough to tell writes apart.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last content change, nanoseconds since the Unix epoch
  std::int64_t changed_ns = 0;   // last content or attribute change, likewise
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at `path`, links followed; the I/O error's text
// when its attributes cannot be read.
Result<FileIdentity> file_identity(const Path& path);

struct DirEntry {
  Path name;             // the entry's own name, not the full path
  bool is_dir = false;   // a folder (links not followed)
  bool is_file = false;  // a regular file (links not followed)
  bool is_symlink = false;
  std::uint64_t size = 0;  // size in bytes as the listing gives it (0 for folders)
};
// The entries of one folder, in no particular order ("." and ".." left out).
// An entry whose attributes cannot be read (gone meanwhile) is left out.
Result<std::vector<DirEntry>> list_dir(const Path& dir);

// The absolute canonical form of an existing path (links resolved).
Result<Path> canonical(const Path& path);

// Creates `dir` with every missing parent; an existing folder is no error.
Status create_dirs(const Path& dir);
// Copies a file's content over `to` (created or replaced).
Status copy_file(const Path& from, const Path& to);
// Renames `from` to `to`, replacing a file at `to`.
Status rename_path(const Path& from, const Path& to);
// Deletes a file (or a link) / an empty folder.
Status remove_file(const Path& path);
Status remove_empty_dir(const Path& path);
// Renames `from` to `to` only while nothing (not even a dangling link) exists
// at `to`; otherwise fails with "File exists (os error 17)" and changes
// nothing. Both must be on one file system.
Status rename_no_replace(const Path& from, const Path& to);
// Copies a file to `to` so that no one ever sees a partial copy under that
// name: the bytes go to a temporary file in `to`'s folder, are flushed to
// disk, and the temporary file is then renamed to `to`. With `replace` false
// the rename happens only while nothing exists at `to` (else "File exists
// (os error 17)"); with `replace` true it replaces a file there. On any
// failure the temporary file is removed and `to` is untouched. Only a
// regular file is copied (links followed), refused at once as InputFile
// refuses anything else.
Status copy_file_durable(const Path& from, const Path& to, bool replace);

// The most that read_file takes into memory unless told otherwise: far more
// than any data file, configuration file or plug-in the program reads whole.
inline constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{256} << 20;

// The whole content of a regular file (links followed) as bytes. Opening
// never waits: a pipe, a device or a socket fails at once with "'<path>' is
// not a regular file", a folder with "Is a directory (os error 21)". A file
// of more than `max_bytes` bytes (also one that grows past it while being
// read) fails with "'<path>' is larger than <max_bytes> bytes".
Result<std::string> read_file(const Path& path, std::uint64_t max_bytes = kMaxWholeFileBytes);
// The whole content of a file as UTF-8 text, as read_file reads it;
// kInvalidUtf8Text when it is not UTF-8.
Result<std::string> read_text_file(const Path& path, std::uint64_t max_bytes = kMaxWholeFileBytes);
// As read_text_file, for a file that may not be made yet: none when nothing
// is at `path` (as is_missing tells). Every other failure is answered, a
// loop of links or a refused permission too; anything but a regular file, a
// folder too, with "'<path>' is not a regular file", as write_file_atomic
// refuses it.
Result<std::optional<std::string>> read_text_file_or_none(
    const Path& path, std::uint64_t max_bytes = kMaxWholeFileBytes);
// Replaces a file's content in place (created when missing, else truncated).
Status write_file(const Path& path, std::string_view bytes);
// Replaces a file's content so that a crash or a full disk never leaves it
// truncated: writes a temporary file in the same folder, flushes it to disk,
// renames it over the file and flushes the folder, so the new name survives
// a power cut. The replaced file's permission bits are kept. When `path` is
// a symbolic link (or a chain of at most 40 of them, as the system follows;
// more, or a loop, fail with "Too many levels of symbolic links"), the link
// stays and the name at its end is written: the file there is replaced, or
// made when nothing is there yet, the temporary file made beside it. Only a
// regular file is replaced, or a file made where nothing is: when `path` is,
// or leads to, anything else (a device, a pipe, a socket, a folder), it fails
// with "'<path>' is not a regular file" (as read_file does) and nothing
// changes. The folder that is to hold the file must exist (else the system's
// error, "No such file or directory (os error 2)"). A file without any write
// permission bit counts as read-only and is not replaced (Permission
// denied). What is there is looked at last right before the rename, nothing
// done between.
Status write_file_atomic(const Path& path, std::string_view bytes);

// The name of the temporary file that a durable write of file `name` makes
// beside it: "<name>.qmm-tmp-<process id>-<random number>".
inline constexpr std::string_view kTempFileMark = ".qmm-tmp-";
std::string temp_file_name(std::string_view name);
// Removes from `dir` (not below it) every file named as temp_file_name makes
// them whose process no longer runs, or is this one: what a write killed
// half-way left behind. Call it before this process starts writing there.
// Best effort: a file that cannot be removed is left. Gives how many went.
int remove_stale_temp_files(const Path& dir);

// Files confined to a folder. `relative` is one or more plain names below
// `dir` (no root, no "." or ".."). Each name is opened relative to the one
// before it without following a link, so a link met below `dir` fails the
// call ("Too many levels of symbolic links") even when it was swapped in
// after the caller checked the path. The file must be a regular file of at
// most `max_bytes` bytes (else, also when it grows while being read, "File
// too large (os error 27)", and no more than that is ever held).
Result<std::string> read_file_beneath(const Path& dir, const Path& relative,
                                      std::uint64_t max_bytes = UINT64_MAX);
// As write_file_atomic, for an existing regular file below `dir`: the
// temporary file is made beside it and renamed over the name itself.
Status write_file_atomic_beneath(const Path& dir, const Path& relative, std::string_view bytes);

// The text for a path that is neither a regular file nor a folder (a pipe,
// a device, a socket) where a file was to be read.
inline constexpr std::string_view kNotRegularFileText = "Not a regular file";

// A file opened for reading at arbitrary offsets (zip archives, hashing,
// copies). Only a regular file (links followed) is opened: a folder fails
// with "Is a directory (os error 21)", anything else with
// kNotRegularFileText, at once and without waiting (a FIFO never blocks).
class InputFile {
 public:
  static Result<InputFile> open(const Path& path);
  // As open, for `relative` below `dir` walked as stat_beneath walks it:
  // neither a folder on the way nor the file itself may be a link.
  static Result<InputFile> open_beneath(const Path& dir, const Path& relative);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  ~InputFile();

  std::uint64_t size() const { return size_; }
  // Reads up to `len` bytes at `offset`; fewer only at the end of the file.
  Result<std::size_t> read_at(std::uint64_t offset, void* buf, std::size_t len) const;

 private:
  InputFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE
  std::uint64_t size_ = 0;
};

// A file created (or truncated) for writing, written from the start.
class OutputFile {
 public:
  static Result<OutputFile> create(const Path& path);
  // As create, for `relative` below `dir` opened as read_file_beneath does:
  // neither a folder on the way nor the file itself may be a link.
  static Result<OutputFile> create_beneath(const Path& dir, const Path& relative);
  // As create_beneath, but only while nothing at all (not even a dangling
  // link) is at `relative`; otherwise "File exists (os error 17)" and nothing
  // is touched.
  static Result<OutputFile> create_new_beneath(const Path& dir, const Path& relative);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();  // closes without reporting errors; call close() to see them

  Status write(const void* data, std::size_t len);
  // Gives the file the permission bits `mode` (07777), whatever the
  // process's umask: a file made to replace another takes the old one's.
  Status set_mode(std::uint32_t mode);
  // Flushes what was written to the disk (fdatasync).
  Status sync();
  // Starts writing what was written to the disk without waiting for it.
  void start_writeback();
  // Waits until what was written is on the disk, starting what is not under
  // way yet. Its size and name are not flushed: the flush of its folder, or
  // a later flush on a file system that commits its metadata in order (ext4,
  // XFS), takes those. Costs what this one file holds unwritten.
  Status wait_written();
  // Cuts the file back to its first `size` bytes (needs no free space); the
  // next write goes on from there.
  Status truncate(std::uint64_t size);
  Status close();

 private:
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

// ---- Processes -----------------------------------------------------------------------

// True when a running process's executable name equals `lower_name` once its
// ASCII letters are lower-cased. On Linux both the process name
// (/proc/<pid>/comm) and the last component of its first command-line
// argument (split at '/' and '\', so Windows programs run through a
// compatibility layer are seen) are compared. An unreadable process list
// counts as no match.
//
// Which processes are looked at: every process on the machine, unless the
// environment variable QMM_PROCESS_SCOPE (read once, at the first call) holds
// a token; then only processes whose environment at start held
// QMM_PROCESS_SCOPE with that same token, i.e. those started below the
// process that set it. The test programs give each test its own token, so
// that a test sees only the processes it started, whatever else runs.
bool is_process_running(std::string_view lower_name);

// The file the running program was started from, as an absolute path
// (/proc/self/exe on Linux); nullopt when the system does not say.
std::optional<Path> running_program_path();

// Sets the environment variable `name` to `value` for this process and the
// helper processes its libraries start (the web view's), unless it is set
// already. Programs started by spawn_detached (a browser, the game) do not
// inherit a variable set here. Call before any thread starts.
void set_own_environment(const std::string& name, const std::string& value);

// Starts a program with the given argument vector (argv[0] is the program,
// looked up on PATH when it has no '/'), no shell, standard streams on
// /dev/null, not waited for and never left as a zombie. "program not found"
// when it cannot be found; other start errors as io_error_text. With a
// `watch` span, waits up to that long for the program: one that ends within
// it with a non-zero status gives "<argv[0]> failed (exit status N)"; one
// still running then, or ended well, counts as started.
Status spawn_detached(const std::vector<std::string>& argv,
                      std::chrono::milliseconds watch = std::chrono::milliseconds(0));

// Opens a URL with the desktop's default handler (xdg-open on Linux). The
// caller checks the address; one that could read as an option (starting
// with '-') or holds a NUL is refused. `watch` as for spawn_detached: an
// opener that fails at once (no program for the address) is an error.
Status open_with_default_handler(std::string_view target,
                                 std::chrono::milliseconds watch = std::chrono::milliseconds(0));

// Opens a local file or folder with the desktop's default handler. Only an
// absolute local path (on Linux: starting with '/', so never read as an
// option or an address) without NUL that exists is accepted; anything else
// fails with a text that says why, naming the path in single quotes.
Status open_local_path(std::string_view path);

// ---- Rules of each platform (pure) ----------------------------------------------
// Both variants are built on every platform and tested (rules.cc); the
// function without a platform in its name is this platform's.

// Joins path texts by Windows rules: a '\' goes between two parts unless the
// part so far is empty, ends in '\' or '/', or is a bare drive such as "C:".
std::string join_windows_path_text(std::string_view base, std::string_view part);
// Joins path texts by POSIX rules: a '/' between unless the base is empty or
// ends in '/'.
std::string join_posix_path_text(std::string_view base, std::string_view part);
std::string join_path_text(std::string_view base, std::string_view part);

// The folders where Steam installs games (a library's "steamapps/common"), in
// the order they are searched. Windows: fixed libraries on drives X:, C:
// (Program Files (x86), then Program Files), D: and E:.
std::vector<std::string> windows_steam_game_folders();
// Linux: the libraries under the home folder `home` (native, the two
// symlinked roots, Flatpak, a SteamLibrary in home).
std::vector<std::string> linux_steam_game_folders(std::string_view home);
// This platform's (on Linux under home_dir(); none when it is unknown).
std::vector<std::string> steam_game_folders();

// Whether this is a Windows build (never so far: only Linux builds exist).
// Picks this platform's variant of a rule kept outside this layer (both
// variants are built and tested everywhere).
bool is_windows();

// ---- Folders walked without following links --------------------------------------
// Each `relative` is one or more plain names below `dir`, opened one by one
// relative to the one before without following a link (as read_file_beneath
// does): a link on the way fails the call with "Too many levels of symbolic
// links (os error 40)" or "Not a directory (os error 20)", even when it was
// swapped in after the caller looked. `dir` itself may be a link.

enum class EntryKind { kMissing, kFile, kDir, kLink, kOther };
struct EntryStat {
  EntryKind kind = EntryKind::kMissing;
  std::uint32_t mode = 0;  // permission bits (07777)
  std::uint64_t size = 0;  // in bytes, as a listing gives it (0 for folders)
};
// What is at `relative`, a final link not followed: kMissing when nothing is
// there (a folder on the way missing too).
Result<EntryStat> stat_beneath(const Path& dir, const Path& relative);
// Makes the one folder `relative` (its parent must exist); an existing
// folder is no error.
Status make_dir_beneath(const Path& dir, const Path& relative);
// Deletes the file or link at `relative` (the link itself); never a folder.
Status remove_beneath(const Path& dir, const Path& relative);
// Deletes the empty folder at `relative`.
Status remove_empty_dir_beneath(const Path& dir, const Path& relative);
// Renames `from_dir`/`from_rel` to `to_dir`/`to_rel`, replacing a file
// there; the final names themselves are renamed, never a link's target.
// Both must be on one file system ("Invalid cross-device link" otherwise).
Status rename_beneath(const Path& from_dir, const Path& from_rel, const Path& to_dir,
                      const Path& to_rel);
// Copies the regular file at `from_rel` (not a link) to `to_rel`: the bytes go
// to the file `temp_name` beside the target, which gets the source's
// permission bits, is flushed to disk when `flush`, and is then renamed over
// the target. On failure (a full disk) the temporary file is removed and the
// target is untouched.
Status copy_file_beneath(const Path& from_dir, const Path& from_rel, const Path& to_dir,
                         const Path& to_rel, std::string_view temp_name, bool flush);
// Deletes the file, link or folder (with all it holds, links deleted as
// links) at `relative`. Failures are ignored.
void remove_tree_beneath(const Path& dir, const Path& relative);

// While one lives, the functions above keep the folders they open on this
// thread and walk from them again, instead of opening every name from `dir`
// at each call (thousands of files in a few folders). A folder is checked
// for links when first opened; one swapped for a link after that, while the
// cache lives, is not noticed. Folders removed or renamed through these
// functions are forgotten. Nested objects share the outermost one's cache.
class BeneathFolderCache {
 public:
  BeneathFolderCache();
  ~BeneathFolderCache();
  BeneathFolderCache(const BeneathFolderCache&) = delete;
  BeneathFolderCache& operator=(const BeneathFolderCache&) = delete;

 private:
  bool owner_ = false;
};

// Flushes the regular file or folder at `relative` below `dir` (walked as
// above; an empty `relative` is `dir` itself) to the disk: a file's data and
// size, a folder's entries. Costs what that one file or folder holds
// unwritten, whatever else the file system has to write.
Status flush_beneath(const Path& dir, const Path& relative);
// Flushes each of `relatives` below `dir` as flush_beneath does, several at
// a time: flushes under way together share the file system's journal
// commits and the disk's cache flushes, so that a busy disk makes the caller
// wait about as long as for one. Every one is tried; answers the first
// failure in the order given.
Status flush_all_beneath(const Path& dir, const std::vector<Path>& relatives);
// Cuts the regular file at `relative` below `dir` back to its first `size`
// bytes (needs no free space).
Status truncate_beneath(const Path& dir, const Path& relative, std::uint64_t size);
// Whether the regular files at `a_rel` below `a_dir` and `b_rel` below
// `b_dir` hold the same bytes (read in blocks, never whole).
Result<bool> same_content_beneath(const Path& a_dir, const Path& a_rel, const Path& b_dir,
                                  const Path& b_rel);

// Flushes a folder's entries (new names, renames) to disk.
Status sync_dir_entries(const Path& dir);

// ---- Lock files ----------------------------------------------------------------------

// An exclusive lock on a file, held until the object goes. Other processes
// that ask for it wait; the lock goes with the process when it dies.
class FileLock {
 public:
  // Creates `path` when missing (a link there is refused) and locks it,
  // waiting up to `wait_ms` milliseconds for another holder; none (no error
  // text) when it is still held then, the I/O error's text when the file
  // cannot be opened.
  static Result<std::optional<FileLock>> acquire(const Path& path, int wait_ms);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace platform
