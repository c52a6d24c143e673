#include "net/download_network.h"

namespace net {

DownloadNetwork::DownloadNetwork() : DownloadNetwork(Options()) {}

DownloadNetwork::DownloadNetwork(const Options& options)
    : gate_(options.rate_limits),
      pool_(options.share_connections ? make_connection_pool() : nullptr) {}

DownloadNetwork::~DownloadNetwork() = default;

}  // namespace net
