// A small server of the three interfaces for the wire tests while the whole
// daemon is not at hand: rpc_test_server <port> <pipe folder>. It listens on
// 127.0.0.1:<port> and <pipe folder>/rpcvtk1, prints "ready" and serves until
// its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "dcerpc/server.h"
#include "rpc/interfaces.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rpc_test_server <port> <pipe folder>\n");
    return 2;
  }
  dcerpc::Server server;
  server.SetLogSink([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
  server.SetPipeFolder(argv[2]);
  server.SetBindAddress("127.0.0.1");
  for (const vtk::InterfaceDef* def : {&vtk::VTKRS11Interface(), &vtk::EnumInterface(), &vtk::VTKRS12Interface()}) {
    if (server.RegisterIf(vtk::MakeInterfaceSpec(*def)) != 0) return 1;
  }
  uint32_t pipe = server.UseProtseqEp("ncacn_np", 2468, "\\pipe\\rpcvtk1");
  uint32_t tcp = server.UseProtseqEp("ncacn_ip_tcp", 2468, argv[1]);
  if (pipe != 0 || tcp != 0 || server.Listen(40, 2468) != 0) {
    std::fprintf(stderr, "cannot serve: pipe %u tcp %u\n", pipe, tcp);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.StopListening();
  server.WaitServerListen();
  return 0;
}
