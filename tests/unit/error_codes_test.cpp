/*
 * Checks error_code_for, which turns a message into an ErrorCode by looking for case-sensitive
 * phrases in it and falls back to Internal when none is found. The cases cover each phrase on its
 * own, which rule wins when a message holds several, system error texts whose wording decides the
 * code, and every fixed message of the file and artifact operations.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "workspace/error_codes.h"

namespace zenlow {
namespace {

// Pairs a message with the code expected for it.
struct MessageCase {
    std::string message;
    ErrorCode code;
};

// Both sides go through error_code_name, so a mismatch prints readable names, and the message is
// streamed to identify the case.
void expect_codes(const std::vector<MessageCase>& cases) {
    // EXPECT_EQ does not stop the loop, so every case is checked even after a mismatch.
    for (const auto& c : cases) {
        EXPECT_EQ(error_code_name(error_code_for(c.message)), error_code_name(c.code)) << c.message;
    }
}

// A message that contains a phrase, here the phrase alone, gets that phrase's code. An empty
// string matches nothing and falls back to Internal, and changing the case of any letter in a
// phrase breaks the match.
TEST(ErrorCodeFor, EachNeedleAloneGivesItsCode) {
    expect_codes({
        {"invalid glob pattern", ErrorCode::InvalidPattern},
        {"invalid search pattern", ErrorCode::InvalidPattern},
        {"operation cancelled", ErrorCode::Cancelled},
        {"revision conflict", ErrorCode::Conflict},
        {"already exists", ErrorCode::Conflict},
        {"protected", ErrorCode::ProtectedPath},
        {"file content is not valid UTF-8", ErrorCode::BinaryFile},
        {"beyond the", ErrorCode::InvalidArguments},
        {"must be positive and bounded", ErrorCode::InvalidArguments},
        {"workspace root changed", ErrorCode::InvalidPath},
        {"not valid", ErrorCode::InvalidPath},
        {"invalid segment", ErrorCode::InvalidPath},
        {"forbidden character", ErrorCode::InvalidPath},
        {"must be relative", ErrorCode::InvalidPath},
        {"symbolic links", ErrorCode::LinkRefused},
        {"junctions", ErrorCode::LinkRefused},
        {"hard links", ErrorCode::LinkRefused},
        {"not a regular file", ErrorCode::NotAFile},
        {"not a directory", ErrorCode::NotADirectory},
        {"byte limit", ErrorCode::FileTooLarge},
        {"No such file", ErrorCode::NotFound},
        {"not found", ErrorCode::NotFound},
        {"Permission denied", ErrorCode::PermissionDenied},
        {"traversal exceeds", ErrorCode::LimitExceeded},
        {"", ErrorCode::Internal},
        // Case-sensitive: these match nothing.
        {"Not Found", ErrorCode::Internal},
        {"permission denied", ErrorCode::Internal},
        {"Revision Conflict", ErrorCode::Internal},
    });
}

// Rules are tried in a fixed order. "operation cancelled: not found" is Cancelled, not NotFound,
// and "already exists" beats both "protected" and ".git". "file content is not valid UTF-8"
// becomes BinaryFile before "not valid" can give InvalidPath, while ".gitignore is not valid
// UTF-8" lacks "file content" and so becomes InvalidPath. A revision conflict stays Conflict even
// when a nested cause says "not found" or "No such file".
TEST(ErrorCodeFor, EarlierRulesWin) {
    expect_codes({
        {"revision conflict: the artifact already exists", ErrorCode::Conflict},
        {"operation cancelled: not found", ErrorCode::Cancelled},
        {"destination already exists: protected/x", ErrorCode::Conflict},
        {"destination already exists: .git", ErrorCode::Conflict},
        {"file content is not valid UTF-8 text", ErrorCode::BinaryFile},
        {".gitignore is not valid UTF-8", ErrorCode::InvalidPath},
        {"invalid glob pattern: unclosed character class not found", ErrorCode::InvalidPattern},
        {"revision conflict: artifact path changed: could not inspect file: not found", ErrorCode::Conflict},
        {"revision conflict: artifact temporary moved: No such file or directory (os error 2)",
         ErrorCode::Conflict},
    });
}

// Only the words of the system text decide the code, never prefixes such as "could not open file".
// The ENOENT, EACCES and ELOOP texts each hold a phrase. ENOTDIR, EEXIST, EPERM, EMFILE,
// ENAMETOOLONG and EIO come out as Internal because their texts hold none. The ENOTDIR text is
// capitalised, so it misses "not a directory".
TEST(ErrorCodeFor, SystemErrorTextsDecideByTheirWords) {
    expect_codes({
        {"could not read file: " + io_error_text(ENOENT), ErrorCode::NotFound},
        {"could not open file: " + io_error_text(EACCES), ErrorCode::PermissionDenied},
        {"could not open file: " + io_error_text(ELOOP), ErrorCode::LinkRefused},
        {"could not open file: " + io_error_text(ENOTDIR), ErrorCode::Internal},
        {"could not create file: " + io_error_text(EEXIST), ErrorCode::Internal},
        {"could not remove file: " + io_error_text(EPERM), ErrorCode::Internal},
        {"could not open file: " + io_error_text(EMFILE), ErrorCode::Internal},
        {"could not open file: " + io_error_text(ENAMETOOLONG), ErrorCode::Internal},
        {"could not read image: " + io_error_text(EIO), ErrorCode::Internal},
        {"could not inspect file: not found", ErrorCode::NotFound},
        {"could not inspect directory: Permission denied", ErrorCode::PermissionDenied},
        {"could not inspect directory entry: No such file or directory (os error 2)", ErrorCode::NotFound},
    });
    // The texts the rules rely on.
    EXPECT_EQ(io_error_text(ENOTDIR), "Not a directory (os error 20)");
    // "File exists" lacks the phrase "already exists", so EEXIST alone stays Internal. Only a
    // "revision conflict" prefix carries it to Conflict, as in the last artifact message below.
    EXPECT_EQ(io_error_text(EEXIST), "File exists (os error 17)");
    // This text contains "symbolic links", which is why ELOOP maps to LinkRefused.
    EXPECT_EQ(io_error_text(ELOOP), "Too many levels of symbolic links (os error 40)");
}

// Every fixed message of the file and artifact operations.
TEST(ErrorCodeFor, MessagesOfTheFileOperations) {
    // Several messages are near misses that fall back to Internal. "path must not be empty" and
    // "path must name a file" hold no phrase. "opened path component is not a regular directory"
    // contains neither "not a regular file" nor "not a directory". "invalid .gitignore pattern"
    // and "an invalid filesystem anchor" miss the glob, search and segment phrases. The
    // chunk-count message is InvalidArguments through "must be positive and bounded" even though
    // it mentions bytes. The recipe limit stays Internal because "chunk limit" is not "byte
    // limit".
    expect_codes({
        // Paths and confined access.
        {"path must not be empty", ErrorCode::Internal},
        {"path must name a file", ErrorCode::Internal},
        {"path contains a forbidden character", ErrorCode::InvalidPath},
        {"path must be relative", ErrorCode::InvalidPath},
        {"path contains an invalid segment", ErrorCode::InvalidPath},
        {"Git object database paths are protected", ErrorCode::ProtectedPath},
        {"symbolic links and junctions are not available", ErrorCode::LinkRefused},
        {"path component is not a directory", ErrorCode::NotADirectory},
        {"opened path component is not a regular directory", ErrorCode::Internal},
        {"requested path is not a regular file", ErrorCode::NotAFile},
        {"requested path is not a directory", ErrorCode::NotADirectory},
        {"files with multiple hard links are not available", ErrorCode::LinkRefused},
        {"workspace root must be absolute", ErrorCode::Internal},
        {"workspace root has an invalid filesystem anchor", ErrorCode::Internal},
        {"workspace root changed", ErrorCode::InvalidPath},
        // Dispatch and the write lock.
        {"invalid asynchronous helper operation", ErrorCode::Internal},
        {"workspace write lock is unavailable", ErrorCode::Internal},
        {"operation cancelled", ErrorCode::Cancelled},
        // read and read_window.
        {"read offsets and limits must be positive and bounded", ErrorCode::InvalidArguments},
        {"file exceeds the 0-byte limit", ErrorCode::FileTooLarge},
        {"file exceeds the 5242880-byte limit", ErrorCode::FileTooLarge},
        {"file exceeds the 67108864-byte limit for text scanning", ErrorCode::FileTooLarge},
        {"file content is not valid UTF-8 text", ErrorCode::BinaryFile},
        {"offset is beyond the end of the file", ErrorCode::InvalidArguments},
        {"lineOffset is beyond the selected source line", ErrorCode::InvalidArguments},
        // Walk, list, glob, grep.
        {".gitignore exceeds the 1048576-byte limit", ErrorCode::FileTooLarge},
        {".gitignore is not valid UTF-8", ErrorCode::InvalidPath},
        {"opened .gitignore is not a regular file", ErrorCode::NotAFile},
        {"invalid .gitignore pattern: x", ErrorCode::Internal},
        {"could not compile .gitignore: x", ErrorCode::Internal},
        {"invalid glob pattern: x", ErrorCode::InvalidPattern},
        {"invalid search pattern: x", ErrorCode::InvalidPattern},
        {"traversal exceeds the 100000-entry limit", ErrorCode::LimitExceeded},
        {"traversal exceeds the 256-level depth limit", ErrorCode::LimitExceeded},
        {"traversal exceeds the 8 MiB serialized-output limit", ErrorCode::LimitExceeded},
        {"traversal exceeds the 500-entry limit", ErrorCode::LimitExceeded},
        // write_atomic, remove, rename.
        {"invalid write bytes: x", ErrorCode::Internal},
        {"invalid workspace entry kind", ErrorCode::Internal},
        {"cannot move an entry inside itself", ErrorCode::Internal},
        {"destination is the same as the source", ErrorCode::Internal},
        {"destination already exists: a/b", ErrorCode::Conflict},
        {"revision conflict: a file appeared before create", ErrorCode::Conflict},
        {"revision conflict: the current file exceeds the write limit", ErrorCode::Conflict},
        {"revision conflict: the directory changed before delete", ErrorCode::Conflict},
        {"revision conflict: the file changed before commit", ErrorCode::Conflict},
        {"revision conflict: the file changed before delete", ErrorCode::Conflict},
        {"revision conflict: the file no longer exists", ErrorCode::Conflict},
        {"revision conflict: the target changed before replace", ErrorCode::Conflict},
        // Artifacts.
        {"artifact chunk count must be positive and bounded to 262144 bytes", ErrorCode::InvalidArguments},
        {"artifact chunk exceeds the 262144-byte limit", ErrorCode::FileTooLarge},
        {"artifact chunk must be valid base64", ErrorCode::Internal},
        {"artifact recipe exceeds the 4096-chunk limit", ErrorCode::Internal},
        {"requested offset is beyond the artifact size", ErrorCode::InvalidArguments},
        {"requested prefix or offset is beyond the artifact size", ErrorCode::InvalidArguments},
        {"revision conflict: an artifact with different content already exists", ErrorCode::Conflict},
        {"revision conflict: artifact changed across publication", ErrorCode::Conflict},
        {"revision conflict: artifact chunk changed during publication", ErrorCode::Conflict},
        {"revision conflict: artifact chunk size changed", ErrorCode::Conflict},
        {"revision conflict: artifact directory moved during publication", ErrorCode::Conflict},
        {"revision conflict: artifact temporary changed during verification", ErrorCode::Conflict},
        {"revision conflict: assembled artifact does not match its recipe", ErrorCode::Conflict},
        {"revision conflict: the artifact changed before its chunk was read", ErrorCode::Conflict},
        {"revision conflict: the artifact changed during verification", ErrorCode::Conflict},
        {"revision conflict: exclusive artifact publication failed: File exists (os error 17)",
         ErrorCode::Conflict},
    });
}

}  // namespace
}  // namespace zenlow
