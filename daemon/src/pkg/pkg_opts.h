// Settings records that the command line fills for the TeX Live tree management and the
// package auto-install. Their owners may add fields; the command line sets these.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornd::pkg {

// Package auto-install settings given to `serve`.
struct AutoInstallOpts {
    std::filesystem::path tl_root;
    std::string tl_repo;                   // without trailing "/"
    std::optional<std::string> file_index; // URL or path of the file-to-package index
    std::chrono::seconds install_timeout{240};
};

}  // namespace vornd::pkg

namespace vornd::pkg_bootstrap {

// What `serve` keeps to run a bootstrap_tl op.
struct ServeBootstrapCfg {
    std::filesystem::path tl_root;
    std::string tl_repo;  // without trailing "/"
    std::chrono::seconds bootstrap_timeout{3600};
    std::chrono::seconds install_timeout{240};
};

// One bootstrap request.
struct BootstrapOpts {
    std::filesystem::path tl_root;
    std::string tl_repo;  // without trailing "/"
    std::string scheme = "scheme-small";
    std::vector<std::string> packages;  // empty when no package list was named
    std::chrono::seconds bootstrap_timeout{3600};
    std::chrono::seconds install_timeout{240};
    std::optional<std::string> op_id;   // absent on the command line
};

}  // namespace vornd::pkg_bootstrap
