#pragma once
// A client for a model hub in the Hugging Face layout. Settings come from the environment:
// HF_HOME (cache root, default $XDG_CACHE_HOME/huggingface or ~/.cache/huggingface), HF_ENDPOINT
// (default https://huggingface.co) and the access token stored in "$HF_HOME/token".
//
// Files live in "$HF_HOME/hub/models--{owner}--{name}/": "refs/main" holds the commit,
// "blobs/{etag}" the content, "snapshots/{commit}/{file}" a relative link to the blob.
// A file present in the cache is returned without any network access.

#include <string>

namespace zorvi::server {

class HubClient {
 public:
  // Reads the settings from the environment.
  static HubClient from_env();

  HubClient(std::string cache_dir, std::string endpoint, std::string token);

  // Local path of `file` in model repository `repo_id` ("owner/name") at revision "main",
  // downloaded first when missing. Throws zorvi::Error; its text never holds the token.
  std::string get(const std::string& repo_id, const std::string& file) const;

  const std::string& cache_dir() const { return cache_dir_; }
  const std::string& endpoint() const { return endpoint_; }

 private:
  std::string download(const std::string& repo_dir, const std::string& repo_id,
                       const std::string& file) const;

  std::string cache_dir_;  // "$HF_HOME/hub"
  std::string endpoint_;   // without a trailing "/"
  std::string token_;      // empty: no Authorization header
};

}  // namespace zorvi::server
