#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/files.h"
#include "titles/manager.h"
#include "titles/project_internal.h"

namespace tidemill::titles {

namespace {

constexpr const char* kInputReadme =
    "Files dropped into this folder are imported into this title project.\n"
    "\n"
    "Supported files:\n"
    "- video and audio files (mp4, mov, mp3, wav, ...)\n"
    "- EPUB and PDF documents for ebook apps\n"
    "- cover.jpg or cover.png as the title cover image\n"
    "- metadata.yaml for optional title and track metadata\n"
    "\n"
    "Example metadata.yaml:\n"
    "\n"
    "title: My Title\n"
    "description: About it all\n"
    "preset: streaming\n"
    "cover: cover.jpg\n"
    "tracks:\n"
    "  - file: chapter1.mp4\n"
    "    title: Chapter One\n"
    "    chapter_number: 1\n"
    "    cover: chapter1.jpg\n"
    "\n"
    "Use \"Scan input folder\" to preview and import.\n";

}  // namespace

Status Manager::WriteInputReadme(const std::string& slug) {
  if (auto st = internal::CheckPathElement("project slug", slug); !st) return st;
  return WhileOpen([&]() -> Status {
    const std::string dir = filepath::Join(root_, slug, "input");
    if (auto st = files::MkdirAll(dir); !st) return st;
    const std::string readme = filepath::Join(dir, "README.txt");
    struct stat sb{};
    if (::stat(readme.c_str(), &sb) == 0) return Ok();
    return files::WriteFileAtomic(readme, kInputReadme, 0644);
  });
}

}  // namespace tidemill::titles
