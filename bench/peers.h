// The implementations under test. Peers whose package was not found at configure time are left
// out of the build and have no entry here.
#ifndef CFG_BENCH_PEERS_H_
#define CFG_BENCH_PEERS_H_

#include <string>
#include <vector>

#include "bench_ops.h"

namespace bench {

// cfg through its handle functions, with no log library bound.
const Peer& CfgPeer();
// The same with a log library bound that drops every message.
const Peer& CfgLogDropPeer();
// The same with the stand-in log library bound at its default level (which leaves out the
// level-5 messages of a set).
const Peer& CfgLogWendlePeer();

// Benchmarks of cfg alone: the exported functions on the standing work configuration, and the
// thread scaling of lookups.
struct CfgOnly {
  const char* op;
  Body body;
  bool threads;
};
std::vector<CfgOnly> CfgOnlyBenchmarks();
// Binds the log library of the log variants once and tells its file (or "none found").
std::string DropLogLibrary();
void ShutdownCfg();

const Peer& PlainPeer();
#ifdef CFG_BENCH_HAVE_INIH
const Peer& InihRawPeer();
const Peer& InihMapPeer();
#endif
#ifdef CFG_BENCH_HAVE_INIPARSER
const Peer& IniparserPeer();
#endif
#ifdef CFG_BENCH_HAVE_GLIB
const Peer& GKeyFilePeer();
#endif
#ifdef CFG_BENCH_HAVE_SIMPLEINI
const Peer& SimpleIniPeer();
#endif
#ifdef CFG_BENCH_HAVE_BOOST
const Peer& BoostPeer();
#endif

// Every implementation, cfg first, floors next.
std::vector<const Peer*> AllPeers();

}  // namespace bench

#endif  // CFG_BENCH_PEERS_H_
