// Splits a binary frame from the bridge by channel and packet kind.
import {
  captureUs,
  KIND_AUDIO,
  KIND_CURSOR,
  KIND_VIDEO,
  packetSeq,
  packetValid,
  payload,
  readVideoHeader,
  splitFrame,
} from "../../lib/media";
import type { FromWorker } from "./messages";
import type { Views } from "./views";

export function demux(
  frame: ArrayBuffer,
  views: Views,
  post: (message: FromWorker, transfer?: Transferable[]) => void,
): void {
  const incoming = splitFrame(frame);
  if (incoming.kind === "ignored") return;
  if (incoming.kind === "fileData") {
    const { req, err, data } = incoming;
    post({ t: "fileData", req, err, data }, [frame]);
    return;
  }
  const binding = views.channels.get(incoming.ch);
  const packet = incoming.packet;
  if (!binding || !packetValid(packet)) return;
  const view = binding.view;
  switch (packet[0]) {
    case KIND_VIDEO: {
      const stream = packet[12]!;
      // Every valid video packet is acknowledged, decoded or not: the host's
      // sending depends on it.
      views.ack(binding, stream, packetSeq(packet));
      const header = readVideoHeader(packet);
      const slot = view.screens.get(stream);
      if (header.codec === null || !slot) return;
      slot.seen = true;
      slot.video.push(header, payload(packet));
      return;
    }
    case KIND_AUDIO:
      view.audio.push((packet[1]! & 1) !== 0, captureUs(packet), payload(packet));
      return;
    case KIND_CURSOR:
      post({ t: "cursor", id: view.id, pkt: packet }, [frame]);
      return;
  }
}
