/*
 * Reads a zip held in memory with libarchive and returns its entries with their data, so that
 * tests can compare them with what was packed. The archive is read once from start to end; on an
 * error the entries read so far are returned and problem holds the reason.
 */
#include "libarchive_reader.h"

#include <archive.h>
#include <archive_entry.h>

namespace mappack::test {

std::vector<ReadEntry> readZipWithLibarchive(const std::vector<std::uint8_t>& zip, std::string& problem) {
    std::vector<ReadEntry> out;
    struct archive* a = archive_read_new();
    // The seekable reader takes sizes from the central directory instead of
    // scanning the data for a descriptor's signature.
    archive_read_support_format_zip_seekable(a);
    if (archive_read_open_memory(a, zip.data(), zip.size()) != ARCHIVE_OK) {
        problem = archive_error_string(a);
        archive_read_free(a);
        return out;
    }
    struct archive_entry* entry;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        ReadEntry e;
        e.name = archive_entry_pathname(entry);
        e.isDir = archive_entry_filetype(entry) == AE_IFDIR;
        // Otherwise size keeps its -1.
        if (archive_entry_size_is_set(entry)) e.size = archive_entry_size(entry);
        e.perm = archive_entry_perm(entry);
        e.mtime = archive_entry_mtime(entry);
        char buf[1 << 16];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<std::size_t>(n));
        // The failing entry is not added to the result. problem is set here, so the check after
        // the loop won't replace its text.
        if (n < 0) {
            problem = e.name + ": " + archive_error_string(a);
            break;
        }
        out.push_back(std::move(e));
    }
    if (r != ARCHIVE_EOF && problem.empty()) {
        const char* why = archive_error_string(a);
        problem = why ? why : "archive_read_next_header failed";
    }
    archive_read_free(a);
    return out;
}

}  // namespace mappack::test
