/*
 * Gathers the implementations to benchmark: the cfg variants and the plain floor unconditionally,
 * the others only when their macro is defined, under the same guards as their declarations in the
 * header.
 */
#include "peers.h"

namespace bench {

std::vector<const Peer*> AllPeers() {
  std::vector<const Peer*> peers = {&CfgPeer(), &CfgLogDropPeer(), &CfgLogWendlePeer(),
                                    &PlainPeer()};
#ifdef CFG_BENCH_HAVE_INIH
  peers.push_back(&InihRawPeer());
  peers.push_back(&InihMapPeer());
#endif
#ifdef CFG_BENCH_HAVE_INIPARSER
  peers.push_back(&IniparserPeer());
#endif
#ifdef CFG_BENCH_HAVE_GLIB
  peers.push_back(&GKeyFilePeer());
#endif
#ifdef CFG_BENCH_HAVE_SIMPLEINI
  peers.push_back(&SimpleIniPeer());
#endif
#ifdef CFG_BENCH_HAVE_BOOST
  peers.push_back(&BoostPeer());
#endif
  return peers;
}

}  // namespace bench
