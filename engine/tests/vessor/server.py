#!/usr/bin/python3
"""A Vessor signalling server for the tests: the server side of the consumer protocol, a
relay to camera pages that register as producers, and a script channel through which a
test sends the consumer anything at all (duplicates, garbage, floods) or closes it.

  /usr/bin/python3 server.py [--host ADDRESS] [--port N] [--manual] [--silent]

Standard output, one JSON object a line:
  {"event": "listening", "port": N}
  {"event": "consumer", "message": <what a consumer sent>}
  {"event": "consumer-closed", "code": <close code or null>}
  {"event": "producer", "producer_id": ID}           a camera page registered
  {"event": "producer-message", "type", "session_id"} a camera page's offer or candidate
Standard input, one JSON object a line, to the newest consumer:
  {"send": <JSON value>}    sent as one text message
  {"text": "..."}           sent as it stands (garbage, two messages, anything)
  {"close": true}           closes the WebSocket (close frame, code 1000)
  {"stall": true}           stops reading from the consumer, so that its close frame is never
                            answered; prints {"event": "stalled"}
--manual: no automatic peerId/startSession answers; the test answers through "send".
--silent: accepts TCP connections and never answers the WebSocket handshake.

Producers (camera pages) connect to the same port and speak a small protocol of their own:
  page -> server  {"type": "register", "producer_id"}
                  {"type": "offer", "session_id", "sdp"}
                  {"type": "ice", "session_id", "candidate", "sdpMLineIndex"}
  server -> page  {"type": "start", "session_id"}
                  {"type": "answer", "session_id", "sdp"}
                  {"type": "ice", "session_id", "candidate", "sdpMLineIndex", "sdpMid"}
                  {"type": "end", "session_id", "reason"}
A session starts when its consumer's startSession arrives; the producer then offers.
"""
import argparse
import asyncio
import json
import sys

import websockets

consumers = []          # connected consumer sockets, newest last
producers = {}          # producer_id -> socket
sessions = {}           # session_id -> (consumer socket, producer_id)
counter = {"peer": 0, "session": 0}


def emit(record):
    sys.stdout.write(json.dumps(record, separators=(",", ":")) + "\n")
    sys.stdout.flush()


async def send(socket, message):
    try:
        await socket.send(json.dumps(message, separators=(",", ":")))
    except websockets.ConnectionClosed:
        pass


def negotiation(kind, content):
    return {"type": "negotiation", "content": {"type": kind, "content": content}}


async def on_consumer_message(socket, message, manual):
    emit({"event": "consumer", "message": message})
    if not isinstance(message, dict):
        return
    content = message.get("content") or {}
    kind = content.get("type")
    inner = content.get("content") or {}
    if message.get("type") == "question" and kind == "peerId" and not manual:
        counter["peer"] += 1
        await send(socket, {"type": "answer",
                            "content": {"type": "peerId",
                                        "content": {"id": f"consumer-{counter['peer']}"}}})
    elif message.get("type") == "question" and kind == "startSession" and not manual:
        counter["session"] += 1
        session_id = f"session-{counter['session']}"
        producer_id = inner.get("producer_id")
        sessions[session_id] = (socket, producer_id)
        await send(socket, {"type": "answer",
                            "content": {"type": "startSession",
                                        "content": {"session_id": session_id}}})
        producer = producers.get(producer_id)
        if producer is not None:
            await send(producer, {"type": "start", "session_id": session_id})
    elif message.get("type") == "negotiation":
        entry = sessions.get(inner.get("session_id"))
        producer = producers.get(entry[1]) if entry else None
        if producer is None:
            return
        if kind == "mediaNegotiation":
            await send(producer, {"type": "answer", "session_id": inner["session_id"],
                                  "sdp": inner["sdp"]["sdp"]})
        elif kind == "iceNegotiation":
            ice = inner.get("ice") or {}
            await send(producer, {"type": "ice", "session_id": inner["session_id"],
                                  "candidate": ice.get("candidate"),
                                  "sdpMLineIndex": ice.get("sdpMLineIndex"),
                                  "sdpMid": ice.get("sdpMid")})
    elif message.get("type") == "question" and kind == "endSession":
        entry = sessions.pop(inner.get("session_id"), None)
        producer = producers.get(entry[1]) if entry else None
        if producer is not None:
            await send(producer, {"type": "end", "session_id": inner.get("session_id"),
                                  "reason": inner.get("reason")})


async def on_producer_message(socket, message):
    kind = message.get("type")
    emit({"event": "producer-message", "type": kind, "session_id": message.get("session_id")})
    entry = sessions.get(message.get("session_id"))
    if entry is None:
        return
    consumer, producer_id = entry
    common = {"producer_id": producer_id, "session_id": message["session_id"]}
    if kind == "offer":
        await send(consumer, negotiation("mediaNegotiation",
                                         {**common, "sdp": {"type": "offer",
                                                            "sdp": message["sdp"]}}))
    elif kind == "ice":
        await send(consumer, negotiation("iceNegotiation",
                                         {**common, "ice": {"candidate": message["candidate"],
                                                            "sdpMLineIndex":
                                                                message["sdpMLineIndex"]}}))


async def handler(socket, path, manual):
    producer_id = None
    first = True
    try:
        async for text in socket:
            try:
                message = json.loads(text)
            except ValueError:
                message = text
            if first and isinstance(message, dict) and message.get("type") == "register":
                producer_id = message.get("producer_id")
                producers[producer_id] = socket
                emit({"event": "producer", "producer_id": producer_id})
            elif producer_id is not None:
                await on_producer_message(socket, message)
            else:
                if first:
                    consumers.append(socket)
                await on_consumer_message(socket, message, manual)
            first = False
    except websockets.ConnectionClosed:
        pass
    finally:
        if producer_id is not None:
            producers.pop(producer_id, None)
        elif socket in consumers:
            consumers.remove(socket)
            emit({"event": "consumer-closed", "code": socket.close_code})


async def script():
    """Test commands from standard input, applied to the newest consumer."""
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        command = json.loads(line)
        while not consumers:
            await asyncio.sleep(0.01)
        consumer = consumers[-1]
        try:
            if "send" in command:
                await consumer.send(json.dumps(command["send"], separators=(",", ":")))
            elif "text" in command:
                await consumer.send(command["text"])
            elif command.get("close"):
                await consumer.close(code=1000)
            elif command.get("stall"):
                consumer.transport.pause_reading()
                emit({"event": "stalled"})
        except websockets.ConnectionClosed:
            pass


async def silent(host, port):
    held = []

    async def hold(reader, writer):
        held.append(writer)
        await reader.read()  # until the client gives up

    server = await asyncio.start_server(hold, host, port)
    emit({"event": "listening", "port": server.sockets[0].getsockname()[1]})
    await asyncio.Event().wait()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--manual", action="store_true")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    if args.silent:
        await silent(args.host, args.port)
        return
    server = await websockets.serve(lambda socket, path: handler(socket, path, args.manual),
                                    args.host, args.port, max_size=1 << 20, ping_interval=None)
    emit({"event": "listening", "port": server.sockets[0].getsockname()[1]})
    await script()
    await asyncio.Event().wait()  # standard input closed: keep serving until killed


if __name__ == "__main__":
    asyncio.run(main())
