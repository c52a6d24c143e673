/*
 * Sets up one download's shared network state from its options and reports those options back.
 */
#include "net/download_network.h"

namespace net {

DownloadNetwork::DownloadNetwork() : DownloadNetwork(Options()) {}

DownloadNetwork::DownloadNetwork(const Options& options)
    : options_(options),
      speed_limit_(options.limit_rate),
      gate_(options.rate_limits),
      pool_(options.share_connections ? make_connection_pool() : nullptr) {}

DownloadNetwork::~DownloadNetwork() = default;

DownloadNetwork::Options DownloadNetwork::options() const {
    Options current = options_;
    // Changes made through speed_limit() do not reach options_, so the live rate is read here.
    current.limit_rate = speed_limit_.rate();
    return current;
}

}  // namespace net
