// The messages of one sendmmsg call, laid out from a batch of datagrams. A batch mostly goes to
// one destination: a run of datagrams to one address converts it once.
#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <span>

#include "engine/common/net/packet_batch.h"

namespace veyra::net {

template <unsigned N>
struct MmsgLayout {
  std::array<mmsghdr, N> msgs;
  std::array<iovec, N> iovs;
  std::array<boost::asio::ip::udp::endpoint, N> eps;
  const constant::Addr* lastTo = nullptr;
  boost::asio::ip::udp::endpoint lastEp;

  // Lays out up to N datagrams from batch[at], moving `at` past them; returns how many. A
  // datagram whose address `convert` refuses (Result<udp::endpoint>) is left out, its error kept
  // in `error`.
  template <class Convert>
  unsigned Fill(std::span<const OutDatagram> batch, std::size_t& at, Error& error,
                Convert&& convert) {
    unsigned count = 0;
    for (; at < batch.size() && count < N; ++at) {
      const constant::Addr& to = *batch[at].to;
      if (!lastTo || !to || to != *lastTo) {
        auto ep = convert(to);
        if (!ep) {
          error = ep.error();
          lastTo = nullptr;
          continue;
        }
        lastEp = *ep;
        lastTo = &to;
      }
      eps[count] = lastEp;
      iovs[count] = {const_cast<std::byte*>(batch[at].data.data()), batch[at].data.size()};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = eps[count].data();
      msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(eps[count].size());
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    return count;
  }

  // Counts the `n` (> 0) messages a sendmmsg sent from message `done` on, moving `done` past them.
  void Count(int n, unsigned& done, BatchSent& out) const {
    for (int i = 0; i < n; ++i) out.bytes += msgs[done + i].msg_len;
    out.datagrams += static_cast<std::size_t>(n);
    done += static_cast<unsigned>(n);
  }
};

}  // namespace veyra::net
