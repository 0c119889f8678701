// lobby_bot: a bot for the lobby example, with the Node.js client in clients/node.
// It finds the lobby, joins, and answers "!ping" with "pong" and "!who" with the list
// of players.
//
//   node examples/lobby_bot.mjs [--address 127.0.0.1] [--port 18642] [--discovery-port 18624]
//                               [--name bot] [--for SECONDS]
//
// It stops on Ctrl-C, after --for seconds, or when the lobby goes away.
import { parseArgs } from "node:util";
import * as qf from "../clients/node/index.js";

const { values: o } = parseArgs({
  options: {
    address: { type: "string", default: "127.0.0.1" },
    port: { type: "string", default: "18642" },
    "discovery-port": { type: "string", default: "18624" },
    name: { type: "string", default: "bot" },
    for: { type: "string" },
  },
});

const servers = await qf.discover(o.address, Number(o["discovery-port"]), { timeout: 1000 });
if (servers.length === 0) {
  console.error(`lobby_bot: no lobby answers on ${o.address}:${o["discovery-port"]}`);
  process.exit(3);
}
const lobby = await qf.connect(servers[0].address, Number(o.port));
const { id } = await lobby.post("join", { name: o.name });
console.log(`lobby_bot: joined as ${o.name} (client ${id})`);

const stop = () => lobby.close();
process.once("SIGINT", stop);
process.once("SIGTERM", stop);
if (o.for !== undefined) setTimeout(stop, Number(o.for) * 1000).unref();

try {
  for await (const n of lobby.notifications()) {
    if (n.resource !== "say" || n.body.from === o.name) continue;
    if (n.body.text === "!ping") await lobby.post("say", { text: "pong" });
    if (n.body.text === "!who") await lobby.post("say", { text: `here: ${(await lobby.get("players")).players.replaceAll(",", " ")}` });
  }
} catch (e) {
  // The end of the notification connection: the lobby went away, or we closed.
  if (!(e instanceof qf.ConnectionClosed)) throw e;
}
console.log("lobby_bot: done");
