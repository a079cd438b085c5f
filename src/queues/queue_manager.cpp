#include "queues/queue_manager.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/files.h"
#include "base/json.h"
#include "titles/manager.h"

namespace tidemill::queues {

namespace {

// Reads one queue file into `out`; a missing file leaves it empty.
template <class Queue>
Status LoadQueueFile(const std::string& dir, const char* name, Queue& out) {
  const std::string path = filepath::Join(dir, name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  files::RemoveStaleTemps(path);
  auto text = files::ReadFile(path);
  if (!text) return FailWrap(fmt::format("failed to read queue file {}", path), text.error());
  if (auto st = json::UnmarshalInto(*text, out); !st) {
    return FailWrap(fmt::format("failed to parse queue file {}", path), st.error());
  }
  return Ok();
}

}  // namespace

QueueManager::QueueManager(std::string queues_dir) : queues_dir_(std::move(queues_dir)) {}

models::PersistentQueue QueueManager::Transcode() const {
  MutexLock lock(mu_);
  return transcode_;
}

models::UploadPersistentQueue QueueManager::Upload() const {
  MutexLock lock(mu_);
  return upload_;
}

models::AnalyzePersistentQueue QueueManager::Analyze() const {
  MutexLock lock(mu_);
  return analyze_;
}

models::CaptionPersistentQueue QueueManager::Caption() const {
  MutexLock lock(mu_);
  return caption_;
}

Status QueueManager::SaveTranscode(models::PersistentQueue queue) {
  MutexLock lock(mu_);
  if (closed_) return Fail(Error("queue manager is closed"));
  auto st = files::WriteFileAtomic(filepath::Join(queues_dir_, kTranscodeQueueFile), json::MarshalIndent(queue));
  if (!st) return st;
  transcode_ = std::move(queue);
  return Ok();
}

void QueueManager::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

bool QueueManager::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

Result<std::shared_ptr<QueueManager>> NewQueueManager(const std::string& titles_root) {
  auto qm = std::make_shared<QueueManager>(filepath::Join(titles_root, titles::kQueuesDirName));
  MutexLock lock(qm->mu_);
  if (auto st = LoadQueueFile(qm->queues_dir_, kTranscodeQueueFile, qm->transcode_); !st) return Fail(st.error());
  if (auto st = LoadQueueFile(qm->queues_dir_, kUploadQueueFile, qm->upload_); !st) return Fail(st.error());
  if (auto st = LoadQueueFile(qm->queues_dir_, kAnalyzeQueueFile, qm->analyze_); !st) return Fail(st.error());
  if (auto st = LoadQueueFile(qm->queues_dir_, kCaptionQueueFile, qm->caption_); !st) return Fail(st.error());
  return qm;
}

}  // namespace tidemill::queues
