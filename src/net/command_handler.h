#pragma once
// The one shape of every command table: a handler takes its table's context and the
// request's arguments and answers a CommandReply (command_reply.h); a table is an array of
// rows sorted by `code`, looked up by halves. The three tables: the server's built-ins
// (the connection, the request's value), the agent's requests (the router and the
// connection, the request's value), the file commands (the front end, the arguments its
// row reads). Each table's rows add the columns it needs beside `code` and `handler`.
#include <algorithm>
#include <functional>
#include <span>

#include "net/command_reply.h"

namespace ha {

template <class Context, class Args>
using Handler = CommandReply (*)(Context& context, const Args& arguments);

// For a static_assert beside each table: findRow needs its rows sorted, and no code twice.
template <class Row>
constexpr bool sortedByCode(std::span<const Row> rows) {
  return std::ranges::adjacent_find(rows, std::greater_equal<>{}, &Row::code) == rows.end();
}

// The row of `code`, or null.
template <class Row>
const Row* findRow(std::span<const Row> rows, decltype(Row::code) code) {
  auto it = std::ranges::lower_bound(rows, code, std::less<>{}, &Row::code);
  return it != rows.end() && it->code == code ? &*it : nullptr;
}

}  // namespace ha
