// The client side: a connection to a host, calls by procedure name with one nng context each.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "endpoint.h"
#include "library.h"
#include "tramelo.h"
#include "wire.h"

namespace tramelo {
namespace {

struct Client {
  nng_socket socket = NNG_SOCKET_INITIALIZER;
  std::atomic<int> pipes{0};
  int timeout_ms = 5000;
};

void CountPipes(nng_pipe /*pipe*/, nng_pipe_ev event, void* arg) {
  auto* client = static_cast<Client*>(arg);
  if (event == NNG_PIPE_EV_ADD_POST) ++client->pipes;
  if (event == NNG_PIPE_EV_REM_POST) --client->pipes;
}

int TransportError(int rv) {
  if (rv == NNG_ETIMEDOUT) return TRAMELO_ETIMEOUT;
  return TRAMELO_ECONNECT;
}

bool ArgumentValue(const TrameloArg& arg, Value* value) {
  if (arg.data == nullptr && arg.size != 0) return false;
  value->kind = arg.type;
  switch (arg.type) {
    case TRAMELO_STRING: {
      const char* text = static_cast<const char*>(arg.data);
      if (arg.size < 0) {
        value->bytes = text != nullptr ? text : "";
      } else {
        value->bytes.assign(text, static_cast<size_t>(arg.size));
      }
      return value->bytes.find('\0') == std::string::npos;
    }
    case TRAMELO_INT:
      if (arg.data == nullptr) return false;
      value->bytes.assign(static_cast<const char*>(arg.data), 4);
      return true;
    default:
      return false;
  }
}

// One block: the reply, its item array and every item's bytes with a terminator.
TrameloReply* MakeReply(const Reply& decoded) {
  size_t bytes = sizeof(TrameloReply) + decoded.items.size() * sizeof(TrameloItem);
  for (const Value& item : decoded.items) bytes += item.bytes.size() + 1;
  char* block = static_cast<char*>(std::malloc(bytes));
  if (block == nullptr) return nullptr;
  auto* reply = reinterpret_cast<TrameloReply*>(block);
  auto* items = reinterpret_cast<TrameloItem*>(block + sizeof(TrameloReply));
  char* data = reinterpret_cast<char*>(items + decoded.items.size());
  reply->result = decoded.result;
  reply->count = static_cast<int>(decoded.items.size());
  reply->items = items;
  for (size_t i = 0; i < decoded.items.size(); ++i) {
    const Value& item = decoded.items[i];
    memcpy(data, item.bytes.data(), item.bytes.size());
    data[item.bytes.size()] = '\0';
    items[i] = {item.kind, data, static_cast<int>(item.bytes.size())};
    data += item.bytes.size() + 1;
  }
  return reply;
}

}  // namespace
}  // namespace tramelo

using tramelo::Client;

extern "C" {

void* get_tramelo(const char* endpoint) {
  std::string address = tramelo::EndpointAddress(endpoint);
  if (address.empty()) return nullptr;
  auto* client = new (std::nothrow) Client;
  if (client == nullptr) return nullptr;
  client->timeout_ms = tramelo::ReplyTimeoutMs();
  tramelo::LibraryUsers(+1);
  int rv = nng_req0_open(&client->socket);
  if (rv == 0)
    rv = nng_pipe_notify(client->socket, NNG_PIPE_EV_ADD_POST, tramelo::CountPipes, client);
  if (rv == 0)
    rv = nng_pipe_notify(client->socket, NNG_PIPE_EV_REM_POST, tramelo::CountPipes, client);
  if (rv == 0) rv = nng_socket_set_size(client->socket, NNG_OPT_RECVMAXSZ, tramelo::kMaxReply);
  if (rv == 0) rv = nng_dial(client->socket, address.c_str(), nullptr, 0);
  if (rv != 0) {
    if (nng_socket_id(client->socket) > 0) nng_close(client->socket);
    delete client;
    tramelo::LibraryUsers(-1);
    return nullptr;
  }
  return client;
}

int tramelo_is_connected(void* client) {
  return client != nullptr && static_cast<Client*>(client)->pipes.load() > 0 ? 1 : 0;
}

int tramelo_call(void* handle, const char* procedure, const TrameloArg* args, int argc,
                 TrameloReply** reply) {
  if (handle == nullptr || procedure == nullptr || reply == nullptr || argc < 0 ||
      static_cast<size_t>(argc) > tramelo::kMaxArguments || (argc > 0 && args == nullptr)) {
    return TRAMELO_EINVAL;
  }
  *reply = nullptr;
  size_t name_length = strnlen(procedure, tramelo::kMaxName + 1);
  if (name_length == 0 || name_length > tramelo::kMaxName) return TRAMELO_EINVAL;
  tramelo::Request request;
  request.name = procedure;
  request.arguments.resize(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    if (!tramelo::ArgumentValue(args[i], &request.arguments[static_cast<size_t>(i)])) {
      return TRAMELO_EINVAL;
    }
  }
  std::string message = tramelo::EncodeRequest(request);
  if (message.size() > tramelo::kMaxRequest) return TRAMELO_EINVAL;

  auto* client = static_cast<Client*>(handle);
  nng_ctx ctx;
  nng_aio* aio = nullptr;
  nng_msg* msg = nullptr;
  int rv = nng_ctx_open(&ctx, client->socket);
  if (rv != 0) return tramelo::TransportError(rv);
  rv = nng_aio_alloc(&aio, nullptr, nullptr);
  if (rv == 0) rv = nng_msg_alloc(&msg, 0);
  if (rv == 0) rv = nng_msg_append(msg, message.data(), message.size());
  int result = TRAMELO_OK;
  if (rv == 0) {
    nng_aio_set_timeout(aio, client->timeout_ms);
    nng_aio_set_msg(aio, msg);
    nng_ctx_send(ctx, aio);
    nng_aio_wait(aio);
    rv = nng_aio_result(aio);
    if (rv != 0) nng_msg_free(msg);
  } else if (msg != nullptr) {
    nng_msg_free(msg);
  }
  if (rv == 0) {
    nng_ctx_recv(ctx, aio);
    nng_aio_wait(aio);
    rv = nng_aio_result(aio);
  }
  if (rv != 0) {
    result = tramelo::TransportError(rv);
  } else {
    nng_msg* answer = nng_aio_get_msg(aio);
    tramelo::Reply decoded;
    if (!tramelo::DecodeReply(nng_msg_body(answer), nng_msg_len(answer), &decoded)) {
      result = TRAMELO_ECONNECT;
    } else if (decoded.status == tramelo::kUnknownProcedure) {
      result = TRAMELO_EUNKNOWN;
    } else if (decoded.status != tramelo::kAnswered) {
      result = TRAMELO_EREFUSED;
    } else {
      *reply = tramelo::MakeReply(decoded);
      if (*reply == nullptr) result = TRAMELO_EINVAL;
    }
    nng_msg_free(answer);
  }
  if (aio != nullptr) nng_aio_free(aio);
  nng_ctx_close(ctx);
  return result;
}

void tramelo_free_reply(TrameloReply* reply) { std::free(reply); }

int free_tramelo(void* handle) {
  if (handle == nullptr) return TRAMELO_EINVAL;
  auto* client = static_cast<Client*>(handle);
  nng_close(client->socket);
  delete client;
  tramelo::LibraryUsers(-1);
  return TRAMELO_OK;
}

}  // extern "C"
