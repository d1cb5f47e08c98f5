// The open op: checks the request, lays out the session's folders, starts the
// authoritative scheduler with its forwarder, preseeds the published family from the
// cite store, creates the Project and starts the preview child when its root is staged.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cmath>

#include <spdlog/spdlog.h>

#include "citecache.h"
#include "config.h"
#include "convtmp.h"
#include "mirror.h"
#include "pathx.h"
#include "pkg_install.h"
#include "preseed.h"
#include "project.h"
#include "scheduler.h"
#include "server.h"
#include "spawn.h"
#include "text.h"

namespace vornd::server {

namespace fs = std::filesystem;
namespace ev = protocol::ev;
using reasons::Kind;

namespace {

constexpr std::uint64_t kDefaultEpoch = 1769900000;
constexpr double kDefaultDpi = 110;
constexpr auto kOpenDeadline = std::chrono::seconds(120);

bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

Status make_dirs(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return Error::os(ec.value()).context("creating " + text::quoted(pathx::slash(p)));
    return {};
}

Result<fs::path> canonical(const fs::path& p, const char* what) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return Error::os(ec.value()).context(what);
    return c;
}

// The project's lock file, in its folder beside the mirror.
constexpr const char* kLockName = "session.lock";

// Takes the project's lock: an advisory lock on a file of the project folder, held by
// the returned descriptor. Two daemons on one state folder would otherwise share the
// mirror, the rasters and the build folders, and each would remove the other's files.
Result<UniqueFd> lock_project(const fs::path& session, const std::string& project_id) {
    if (auto st = make_dirs(session); !st) return std::move(st).error();
    const fs::path path = session / kLockName;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return Error::os(errno).context("opening the project lock " + text::quoted(pathx::slash(path)));
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK)
            return Error::msg("project " + text::quoted(project_id) + " is open in another vornd (its lock " +
                              text::quoted(pathx::slash(path)) + " is held)");
        return Error::os(errno).context("locking the project " + text::quoted(pathx::slash(path)));
    }
}

// The session's folders, which a document's programs may have nested to any depth (the
// converters' root holds the runs' temporary folders).
void remove_tree(const fs::path& p) { (void)pathx::remove_tree(p); }

// The older layout kept build/ and build.tmp/ directly in the mirror.
void migrate(const fs::path& mirror, const char* name) {
    const fs::path old_dir = mirror / name, new_dir = mirror / ".vornd" / name;
    std::error_code ec;
    if (!fs::is_directory(old_dir, ec) || fs::exists(new_dir, ec)) return;
    fs::rename(old_dir, new_dir, ec);
    if (ec)
        spdlog::warn("could not migrate {} -> {} ({}); new area starts cold", text::quoted(pathx::slash(old_dir)),
                     text::quoted(pathx::slash(new_dir)), ec.message());
    else
        spdlog::info("migrated pre-namespacing state: {} -> {}", text::quoted(pathx::slash(old_dir)),
                     text::quoted(pathx::slash(new_dir)));
}

// The folders of a session; fails with the chain the host sees.
Result<project::ProjectDirs> lay_out(const fs::path& session, const std::string& project_id, const std::string& root) {
    project::ProjectDirs d;
    d.project_id = project_id;
    d.root = root;
    if (auto st = make_dirs(session / "mirror"); !st) return std::move(st).error();
    auto mirror = canonical(session / "mirror", "canonicalizing mirror");
    if (!mirror) return std::move(mirror).error();
    d.mirror = *mirror;
    // The daemon's own folders in the mirror: a link planted at one of them is replaced,
    // never followed, so the clean-up and the writes stay inside the mirror.
    if (auto st = pathx::real_dir_beneath(d.mirror, ".vornd"); !st) return std::move(st).error();
    migrate(d.mirror, "build");
    migrate(d.mirror, "build.tmp");
    if (!d.mirror.has_parent_path()) return Error::msg("mirror has no parent");
    const fs::path canon_session = d.mirror.parent_path();
    d.build = d.mirror / ".vornd" / "build";
    d.build_tmp = d.mirror / ".vornd" / "build.tmp";
    if (auto st = pathx::real_dir_beneath(d.mirror, ".vornd/build"); !st) return std::move(st).error();
    if (auto st = pathx::real_dir_beneath(d.mirror, ".vornd/build.tmp"); !st) return std::move(st).error();
    const auto alias = convtmp::open_alias(canon_session);
    d.convtmp_root = convtmp::Root::of_project(canon_session, convtmp::kConverterRoot, alias);
    d.preview_tmp_root = convtmp::Root::of_project(canon_session, convtmp::kPreviewRoot, alias);
    for (const auto* root : {&*d.convtmp_root, &*d.preview_tmp_root}) {
        remove_tree(root->path());
        if (auto st = make_dirs(root->path()); !st) return std::move(st).error();
        if (auto problem = convtmp::unsafe_for_filter(pathx::slash(root->told())))
            spdlog::warn(
                "the converters and the preview keep the inherited temp directory in this session: the folder {} "
                "is not safe on a Ghostscript command line ({}); two converters can then race on an EPS figure",
                text::quoted(pathx::slash(root->told())), *problem);
    }
    d.stream = canon_session / "stream";
    remove_tree(d.stream);
    remove_tree(canon_session / "rasters");
    if (auto st = make_dirs(canon_session / "rasters"); !st) return std::move(st).error();
    auto rasters = canonical(canon_session / "rasters", "canonicalizing rasters");
    if (!rasters) return std::move(rasters).error();
    d.rasters = *rasters;
    d.synctex = canon_session / "synctex";
    remove_tree(d.synctex);
    std::string job = text::lossy_utf8(fs::path(root).stem().string());
    if (job.empty()) return Error::msg("bad root name");
    if (auto written = preseed::preseed_build(d.mirror, d.build, job); !written) return std::move(written).error();
    return d;
}

}  // namespace

bool valid_project_id(std::string_view id) {
    // The id names the session folder beside every other session of the state folder;
    // "." or "" would make it the state folder itself.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos || has_control(id))
        return false;
    return !mirror::validate_rel_path(id);
}

bool valid_root(std::string_view root) {
    if (mirror::validate_rel_path(root) || root.empty()) return false;
    // The root becomes the driver's last argument and the engine's \input{...}.
    if (root.front() == '-' || root.front() == '&') return false;
    return root.find_first_of("{}\\%#") == std::string_view::npos && !has_control(root);
}

std::uint64_t Server::edit_seq(const std::string& edit_id) {
    auto [it, fresh] = edit_seqs_.try_emplace(edit_id, 0);
    if (fresh) it->second = ++edit_counter_;
    return it->second;
}

void Server::op_open(const protocol::Open& op) {
    const std::string& op_id = op.op_id;
    auto refuse = [&](const std::string& message) { emit(ev::done_err(op_id, "infra:protocol", message)); };
    if (project_) return refuse("project already open");
    if (!valid_project_id(op.project_id)) return refuse("invalid project_id");
    if (!valid_root(op.root)) return refuse("invalid root path");
    auth::EngineKind engine = auth::EngineKind::Xelatex;
    if (op.engine) {
        if (*op.engine == "xelatex") engine = auth::EngineKind::Xelatex;
        else if (*op.engine == "pdflatex") engine = auth::EngineKind::Pdflatex;
        else if (*op.engine == "lualatex") engine = auth::EngineKind::Lualatex;
        else return refuse("unknown engine " + text::quoted(*op.engine) + " (expected xelatex|pdflatex|lualatex)");
    }
    protocol::RasterOptions raster;
    if (op.options && op.options->raster) raster = *op.options->raster;
    if (raster.flatten_figures && !raster.page_reasons)
        return refuse("open: options.raster.flatten_figures needs page_reasons");
    if (raster.format) {
        if (auto refusal = check_raster_format(*raster.format)) {
            if (refusal->first == reasons::Reason(Kind::RasterFormatUnsupported).code())
                reasons_.count(Kind::RasterFormatUnsupported);
            emit(ev::done_err(op_id, refusal->first, refusal->second));
            return;
        }
    }
    engine_ = auth::engine_name(engine);
    const std::uint64_t epoch = op.options && op.options->epoch ? *op.options->epoch : kDefaultEpoch;
    double dpi = kDefaultDpi;
    if (raster.dpi) {
        auto checked = protocol::check_raster_dpi(*raster.dpi);
        if (auto* msg = std::get_if<std::string>(&checked)) return refuse("open: " + *msg);
        dpi = std::get<double>(checked);
    }
    const std::string format = raster.format.value_or("png");

    const fs::path session = cfg_.state_dir / op.project_id;
    auto lock = lock_project(session, op.project_id);
    if (!lock) {
        reasons_.count(Kind::InfraIo);
        emit(ev::done_err(op_id, "infra:io", lock.error().chain_text()));
        return;
    }
    auto dirs = lay_out(session, op.project_id, op.root);
    if (!dirs) {
        convtmp::remove_alias(session);
        reasons_.count(Kind::InfraIo);
        emit(ev::done_err(op_id, "infra:io", dirs.error().chain_text()));
        return;
    }
    project_lock_ = std::move(lock).value();

    // A fresh session: nothing of an earlier one carries over.
    kill_stream_job("stream:superseded");
    cite_root_.reset();
    if (cfg_.cite_store_max_entries != 0) cite_root_ = session / "citecache";
    engine_label_.clear();

    std::optional<fs::path> managed_root;  // the tree auto-install writes, when active
    auto config =
        auth::AuthConfig::new_with_engine(dirs->mirror, dirs->build_tmp, *dirs->convtmp_root, op.root, engine);
    if (!config) {
        spdlog::warn("auth path unavailable: {}", config.error().chain_text());
    } else {
        config->epoch = epoch;
        config->best_effort = cfg_.best_effort;
        config->host_writes = dirs->host_writes;
        config->published_dir = dirs->build;
        engine_label_ = pathx::slash(config->engine_path);
        if (engine == auth::EngineKind::Pdflatex && !config->pdflatex_dvi) engine_label_ += "#native";
        if (cite_root_) config->cite_seed = auth::CiteSeed{*cite_root_, dirs->build, auth::cite_engine_id(engine)};
        set_up_streaming(*config, *dirs);
        auto [etx, erx] = make_channel<auth::SchedEvent>();
        auth::SchedulerOptions sopts;
        sopts.clock = clock_;
        sopts.hold_on_done = true;
        if (auto ctx = open_auto_install(*config)) {
            managed_root = ctx->tl_root;
            sopts.hooks = pkg::job_hooks(std::move(ctx), etx);
        }
        scheduler_ = std::make_unique<auth::Scheduler>(std::move(*config), std::chrono::milliseconds(cfg_.quiet_ms),
                                                       std::move(etx), std::move(sopts));
        spawn::thread("vornd-server", [rx = std::move(erx), tx = tx_]() mutable {
            while (auto e = rx.recv())
                if (!tx.send(Msg::Sched{make_box<auth::SchedEvent>(std::move(*e))})) break;
        }).detach();
    }

    if (cite_root_) {
        auto inputs = citecache::gather_key_inputs(dirs->build, dirs->mirror, op.root, auth::cite_engine_id(engine));
        const std::string key = citecache::compute_key(inputs);
        if (auto entry = citecache::lookup(*cite_root_, key)) {
            reasons_.count(Kind::CitecacheHit);
            auto build = pathx::real_dir_below(dirs->mirror, dirs->build);
            if (!build) {
                spdlog::warn("open: cite-store preseed failed: {}", build.error().chain_text());
            } else if (auto restored = citecache::restore(entry->family, *build); !restored) {
                spdlog::warn("open: cite-store preseed failed: {}", restored.error().chain_text());
            } else if (!restored->first.empty() || !restored->second.empty()) {
                reasons_.count(Kind::PublishServedCiteStore);
                std::vector<std::string> changed, removed;
                for (const auto& f : restored->first) changed.push_back(pathx::slash(f));
                for (const auto& f : restored->second) removed.push_back(pathx::slash(f));
                spdlog::info("open: published family preseeded from the cite store (key {}, changed {}, removed {})",
                             key, text::list_text(changed), text::list_text(removed));
            }
        } else {
            reasons_.count(Kind::CitecacheMiss);
        }
    }

    auto p = std::make_unique<project::Project>(*dirs, cfg_.quarvelle, epoch, format, cfg_.raster_cache_max_bytes, dpi);
    p->clock = clock_;
    p->spawned_at = clock_->now();
    p->tl_root = managed_root;
    if (raster_pdf_supported()) p->pdfpage_max_bytes = cfg_.pdfpage_max_bytes;
    p->page_reasons = raster.page_reasons;
    if (raster.page_reasons && raster_pdf_supported() && raster_probe().has("pdf-reasons")) {
        p->pdfpage_reasons = true;
        if (raster.flatten_figures && raster_probe().has("pdf-flatten")) p->pdfpage_flatten = true;
    }
    auto fold = mirror::NameFold::probe(dirs->mirror / ".vornd");
    if (fold.folds()) spdlog::info("mirror filesystem folds names: {}", fold.debug());
    p->set_name_fold(fold.case_fold, fold.unicode);
    project_ = std::move(p);
    project::Project& proj = *project_;

    auto declined = [&](Kind why) {
        proj.degraded_slow_only = true;
        reasons_.count(why);
        json reply = with_auto_install(json::object());
        reply.update(json{{"n_pages", 0}, {"fast_engine", "none"}, {"fallback_reason", reasons::Reason(why).code()}});
        return reply;
    };
    if (!fast_on()) {
        json reply = declined(Kind::FastDisabledByPolicy);
        reply["engine"] = engine_;
        emit(ev::done_ok(op_id, reply));
    } else if (engine != auth::EngineKind::Xelatex) {
        json reply = declined(Kind::FastEngineUnsupported);
        reply["engine"] = engine_;
        emit(ev::done_ok(op_id, reply));
    } else if (proj.root_exists()) {
        emit(ev::open_progress(op_id, "quarvelle_spawn"));
        if (auto st = proj.spawn_child(tx_); !st) {
            spdlog::error("quarvelle spawn failed: {}", st.error().chain_text());
            emit(ev::done_ok(op_id, declined(Kind::FastQuarvelleSpawnFailed)));
        } else {
            emit(ev::open_progress(op_id, "initial_run"));
            ops_[op_id] = PendingOp{OpKind::Open, arrivals_, OpenEntry{clock_->now() + kOpenDeadline}};
        }
    } else {
        json reply = with_auto_install(json::object());
        reply.update(json{{"n_pages", 0}, {"fast_engine", "quarvelle"}});
        emit(ev::done_ok(op_id, reply));
    }
}

}  // namespace vornd::server
