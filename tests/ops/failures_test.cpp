// The operations' own failures reach their caller as the Failure itself, comparable by value: each
// condition of the catalogue that a request can meet, with the operation that meets it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bounded_output.hpp"
#include "sevenz/write/writer.hpp"
#include "src/ops/decode.hpp"
#include "src/ops/export.hpp"
#include "src/ops/rewrite.hpp"
#include "wire/archive_export_ipc.hpp"
#include "wire/archive_rewrite_ipc.hpp"
#include "zip/write/writer.hpp"

namespace {

using aw::AnyError;
using aw::Failure;
using Files = std::vector<std::pair<std::string, std::string>>;

// Builds a ZIP in memory holding the given names and bytes in the order of the list, every entry
// stored without compression. The EXPECT checks let the helper carry on after a writer error, so
// such an error shows up as a failure of its own beside whatever the calling case then reports.
aw::SecureBytes zip_of(const Files& files) {
    aw::BoundedOutput out;
    {
        auto w = aw::zip::ZipWriter::new_seekable(out);
        for (const auto& [name, bytes] : files) {
            aw::zip::FileOptions o;
            o.compression_method = aw::zip::CompressionMethod::stored();
            EXPECT_TRUE(w.start_file(name, std::move(o)).ok());
            EXPECT_TRUE(aw::write_all(w, aw::as_bytes(bytes)).ok());
        }
        EXPECT_TRUE(w.finish().ok());
    }
    // The writer was created on this buffer, so the inner block ends its life before the bytes are
    // moved out.
    return std::move(out).take();
}

// The 7z counterpart of zip_of, for the cases whose result depends on the format. Each source
// reads straight from the string in the list and is handed over by pointer, so it has to live
// until its push returns.
aw::SecureBytes seven_of(const Files& files) {
    aw::BoundedOutput out;
    {
        auto w = aw::sevenz::ArchiveWriter::create(out);
        for (const auto& [name, bytes] : files) {
            aw::sevenz::ArchiveEntry entry;
            entry.name = name;
            aw::SliceReader source(aw::as_bytes(bytes));
            EXPECT_TRUE(w.push_archive_entry(std::move(entry), &source).ok());
        }
        EXPECT_TRUE(std::move(w).finish().ok());
    }
    return std::move(out).take();
}

// A request with an empty password and, unless told otherwise, the largest work limit, so that
// neither gets in the way of the condition under test.
aw::ipc::Request request_of(std::span<const std::uint8_t> archive, std::uint64_t work_limit = aw::limits::kMaxWorkLimit) {
    return aw::ipc::Request::create(archive, "", work_limit).value();
}

// The Failure an operation ended with, if it ended with one.
template <class T>
std::optional<Failure> failure_of(const aw::Result<T, AnyError>& r) {
    // Success and an error of another kind both give nullopt. Neither equals an expected Failure,
    // so a case fails in both situations, though its message does not tell them apart.
    if (r.ok()) return std::nullopt;
    if (const Failure* f = std::get_if<Failure>(&r.error())) return *f;
    return std::nullopt;
}

// A rewrite of `archive` with new text for `primary`, the renames and the added resources.
std::optional<Failure> rewrite_failure(std::span<const std::uint8_t> archive, std::string primary,
                                       std::vector<aw::ipc::Rename> renames, std::vector<aw::ipc::Resource> added = {}) {
    auto req = aw::ipc::RewriteRequest::create(request_of(archive), std::move(primary),
                                               aw::secure_copy(std::string_view("new")))
                   .value();
    // A refusal of the renames or resources by the request itself is reported here, apart from the
    // Failure that the rewrite returns.
    EXPECT_TRUE(req.with_renames(std::move(renames)).ok());
    EXPECT_TRUE(req.with_resources(std::move(added)).ok());
    return failure_of(aw::rewrite(req));
}

// An export (plain or AME, no password) of a ZIP archive of `files`.
std::optional<Failure> export_failure(const Files& files, bool ame) {
    // A named local, so the bytes outlast the whole expression that builds the request and runs
    // the export.
    const aw::SecureBytes archive = zip_of(files);
    return failure_of(aw::export_archive(aw::ipc::ExportRequest::create(request_of(archive), ame, "doc").value()));
}

// One document and one picture: the cases ask for names missing from this pair, such as gone.md,
// or clash with one of the two.
const Files kDocument = {{"index.md", "# title"}, {"images/a.png", "png"}};
const std::string kNotAnArchive = "neither ZIP nor 7z";

}  // namespace

TEST(OperationFailures, EachConditionComesBackAsItsFailure) {
    const aw::SecureBytes zip = zip_of(kDocument);
    const aw::SecureBytes seven = seven_of(kDocument);
    const auto garbage = aw::as_bytes(kNotAnArchive);
    struct Case {
        const char* what;
        std::function<std::optional<Failure>()> run;
        Failure expected;
    };
    // The lambdas capture the archives by reference and run only in the loop below, while those
    // locals still exist. The rename case moves images/a.png onto index.md, which keeps its own
    // name, so two entries would end up under one.
    const std::vector<Case> cases = {
        {"index of neither format", [&] { return failure_of(aw::index_decode(request_of(garbage))); },
         Failure::UnsupportedSignature},
        {"batch of neither format", [&] { return failure_of(aw::batch_decode(request_of(garbage))); },
         Failure::UnsupportedBatchArchive},
        {"resource of neither format",
         [&] {
             return failure_of(aw::resource_decode(aw::ipc::ResourceRequest::create(request_of(garbage), "index.md").value()));
         },
         Failure::UnsupportedSignature},
        {"resource: no such entry",
         [&] {
             // A missing entry has two Failures: an ordinary request, here on the 7z archive,
             // gives ArchiveResourceUnavailable, while one made by for_verified_zip gives
             // ResourceUnavailable.
             return failure_of(aw::resource_decode(aw::ipc::ResourceRequest::create(request_of(seven), "gone.md").value()));
         },
         Failure::ArchiveResourceUnavailable},
        {"verified-ZIP resource: no such entry",
         [&] {
             return failure_of(
                 aw::resource_decode(aw::ipc::ResourceRequest::for_verified_zip(request_of(zip), "gone.md").value()));
         },
         Failure::ResourceUnavailable},
        {"rewrite: the primary is not in the archive", [&] { return rewrite_failure(zip, "other.md", {}); },
         Failure::ArchivePrimaryMissing},
        {"rewrite: a resource under a name that exists",
         [&] {
             std::vector<aw::ipc::Resource> added;
             added.push_back({"images/a.png", aw::secure_copy(std::string_view("again"))});
             // With no renames, the only clash is between the added images/a.png and the entry
             // already there.
             return rewrite_failure(seven, "index.md", {}, std::move(added));
         },
         Failure::ArchiveResourceCollision},
        {"rewrite: renames asked of a ZIP archive",
         [&] { return rewrite_failure(zip, "index.md", {{"images/a.png", "images/b.png"}}); },
         Failure::ZipRenameUnsupported},
        {"rewrite: two entries renamed to one name",
         [&] { return rewrite_failure(seven, "index.md", {{"images/a.png", "index.md"}}); },
         Failure::ArchiveRenameCollision},
        {"export: no document in the archive", [] { return export_failure({{"images/a.png", "png"}}, false); },
         Failure::ExportPrimaryMissing},
        {"export: a document that is not UTF-8", [] { return export_failure({{"index.md", "\xff\xfe"}}, false); },
         Failure::ExportDocumentNotUtf8},
        {"AME export: more than the document and its pictures",
         [] { return export_failure({{"index.md", "# a"}, {"notes.txt", "b"}}, true); }, Failure::ExportSingleDocument},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

// Pins the exact wording of two texts, since the cases above compare values only and would not
// notice a changed message.
TEST(OperationFailures, TheirTextsAreTheCatalogues) {
    EXPECT_EQ(aw::error_text(aw::failure(Failure::UnsupportedBatchArchive)), "Unsupported batch archive");
    EXPECT_EQ(aw::error_text(aw::failure(Failure::ExportDocumentNotUtf8)), "stream did not contain valid UTF-8");
    // A failure is no password question, whatever its text.
    EXPECT_FALSE(aw::password_required(aw::failure(Failure::ArchivePasswordRequired)));
}
