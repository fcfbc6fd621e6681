#!/usr/bin/python3
"""Checks the session cryptography against independent implementations.

Usage: cross_check.py PEER noise|spake2|primitives|handshake
PEER is the crypto_peer test program (handshake: the handshake_peer one): it
is driven line by line while the other side of each exchange runs here, in
python3-dissononce (Noise), python3-spake2 (SPAKE2), python3-cryptography
(HKDF, AES-GCM) and, for the handshake, python3-cbor2.
"""
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hx(b):
    return b.hex() if b else "-"


def unhx(s):
    return b"" if s == "-" else bytes.fromhex(s)


class Peer:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.proc.stdin.write(" ".join(words) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL", what)


# ---------------------------------------------------------------- Noise
def noise_check(peer_path):
    from dissononce.cipher.chachapoly import ChaChaPolyCipher
    from dissononce.dh.x25519.private import PrivateKey
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
    from dissononce.hash.blake2s import Blake2sHash
    from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
    from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.handshakestate import HandshakeState
    from dissononce.processing.impl.symmetricstate import SymmetricState
    from dissononce.processing.modifiers.psk import PSKPatternModifier

    keys = {name: bytes(range(seed, seed + 32)) for seed, name in
            [(1, "is"), (40, "ie"), (80, "rs"), (120, "re"), (160, "psk")]}
    dh = X25519DH()
    pub = {n: dh.generate_keypair(PrivateKey(keys[n])).public.data for n in ("is", "rs")}
    prologue = b"quillet-e2e/1" + struct.pack("<I", 2)
    patterns = {
        "IK": lambda: IKHandshakePattern(),
        "XX": lambda: XXHandshakePattern(),
        "XXpsk3": lambda: PSKPatternModifier(3).modify(XXHandshakePattern()),
    }
    counts = {"IK": 2, "XX": 3, "XXpsk3": 3}

    def theirs(pattern, initiator, late_psk=False):
        mine_s, mine_e = ("is", "ie") if initiator else ("rs", "re")
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()),
                            NoGenDH(dh, PrivateKey(keys[mine_e])))
        rs = dh.create_public(pub["rs"]) if (pattern == "IK" and initiator) else None
        psks = [keys["psk"]] if pattern == "XXpsk3" else None
        hs.initialize(patterns[pattern](), initiator, prologue,
                      s=dh.generate_keypair(PrivateKey(keys[mine_s])), rs=rs, psks=psks)
        return hs

    def ours(peer, pattern, initiator, late_psk):
        mine_s, mine_e = ("is", "ie") if initiator else ("rs", "re")
        rs = hx(pub["rs"]) if (pattern == "IK" and initiator) else "-"
        psk = hx(keys["psk"]) if (pattern == "XXpsk3" and not late_psk) else "-"
        r = peer.ask("noise_init", pattern, "initiator" if initiator else "responder",
                     hx(keys[mine_s]), hx(keys[mine_e]), rs, psk, hx(prologue))
        check(r == "ok", f"{pattern}: init {r}")

    for pattern in ("IK", "XX", "XXpsk3"):
        for we_initiate in (True, False):
            for tamper in (None, 0, 1, 2)[: counts[pattern] + 1]:
                case = f"{pattern} ours={'initiator' if we_initiate else 'responder'} tamper={tamper}"
                peer = Peer(peer_path)
                late_psk = pattern == "XXpsk3" and we_initiate  # the controller learns it mid-handshake
                ours(peer, pattern, we_initiate, late_psk)
                other = theirs(pattern, not we_initiate)
                result = None
                failed_at = None
                for i in range(counts[pattern]):
                    payload = f"payload {i} of {pattern}".encode()
                    our_turn = (i % 2 == 0) == we_initiate
                    if our_turn:
                        if late_psk and i == 2:
                            check(peer.ask("noise_psk", hx(keys["psk"])) == "ok", case + ": psk")
                        msg = unhx(peer.ask("noise_write", hx(payload)))
                        if tamper == i:
                            msg = msg[:-1] + bytes([msg[-1] ^ 1])
                        buf = bytearray()
                        try:
                            result = other.read_message(msg, buf)
                        except Exception:
                            failed_at = i
                            break
                        check(bytes(buf) == payload or tamper == i, f"{case}: payload {i} read by dissononce")
                    else:
                        buf = bytearray()
                        result = other.write_message(payload, buf)
                        msg = bytes(buf)
                        if tamper == i:
                            msg = msg[:-1] + bytes([msg[-1] ^ 1])
                        got = peer.ask("noise_read", hx(msg))
                        if got.startswith("error"):
                            failed_at = i
                            break
                        check(unhx(got) == payload or tamper == i, f"{case}: payload {i} read by ours")
                if tamper is not None:
                    # XX's first message has no tag: a change to it shows when
                    # its reader's answer is read.
                    expect = 1 if (pattern == "XX" and tamper == 0) else tamper
                    check(failed_at == expect, f"{case}: tampered message {tamper} accepted (failed at {failed_at})")
                    peer.close()
                    continue
                check(failed_at is None and result is not None, f"{case}: handshake did not finish")
                ours_result = peer.ask("noise_result").split()
                peer.close()
                if result is None or len(ours_result) != 4:
                    check(False, f"{case}: no result {ours_result}")
                    continue
                c1, c2 = result
                h = other.symmetricstate.get_handshake_hash()
                check(unhx(ours_result[0]) == h, f"{case}: handshake hash")
                check(unhx(ours_result[1]) == c1._key, f"{case}: split key 1")
                check(unhx(ours_result[2]) == c2._key, f"{case}: split key 2")
                expected_remote = pub["rs"] if we_initiate else pub["is"]
                check(unhx(ours_result[3]) == expected_remote, f"{case}: remote static")
                print("ok", case)


# ---------------------------------------------------------------- SPAKE2
def spake2_check(peer_path):
    from spake2 import SPAKE2_A, SPAKE2_B

    id_a, id_b = b"quillet controller", b"quillet host"
    pw = b"quillet pairing/1" + struct.pack("<I", 123456) + b"654321"
    cases = [(pw, pw, True), (pw, pw[:-1] + b"0", False), (b"", b"", True)]
    for our_side in ("A", "B"):
        for our_pw, their_pw, same in cases:
            peer = Peer(peer_path)
            theirs = (SPAKE2_B if our_side == "A" else SPAKE2_A)(their_pw, idA=id_a, idB=id_b)
            their_msg = theirs.start()
            our_msg = peer.ask("spake2_start", our_side, hx(our_pw), hx(id_a), hx(id_b))
            check(len(unhx(our_msg)) == 33 and unhx(our_msg)[0] == ord(our_side), f"SPAKE2 {our_side}: message form")
            their_key = theirs.finish(unhx(our_msg))
            our_key = peer.ask("spake2_finish", hx(their_msg))
            peer.close()
            case = f"SPAKE2 ours={our_side} same_password={same}"
            check((unhx(our_key) == their_key) == same, case)
            print("ok", case)
    # Refusals: a message from our own side, a bad element, a short message.
    for bad, what in [(b"A" + bytes(32), "own side"), (b"B" + b"\xff" * 32, "bad element"),
                      (b"B" + bytes(31), "short")]:
        peer = Peer(peer_path)
        peer.ask("spake2_start", "A", hx(pw), hx(id_a), hx(id_b))
        got = peer.ask("spake2_finish", hx(bad))
        peer.close()
        check(got.startswith("error"), f"SPAKE2 refuses {what}: {got}")


# ---------------------------------------------------------------- HKDF, AES-GCM
def primitives_check(peer_path):
    peer = Peer(peer_path)
    rng = __import__("random").Random(7)
    def rb(n):
        return bytes(rng.getrandbits(8) for _ in range(n))
    hkdf_cases = [(b"", b"", b""), (rb(32), rb(32), b"quillet control"), (rb(13), rb(80), rb(200)),
                  (b"", rb(32), b"SPAKE2 pw")]
    for salt, ikm, info in hkdf_cases:
        want = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt or None, info=info).derive(ikm)
        got = unhx(peer.ask("hkdf", hx(salt), hx(ikm), hx(info)))
        check(got == want, f"HKDF salt={len(salt)} ikm={len(ikm)} info={len(info)}")
    for n, counter in [(0, 0), (1, 1), (17, 255), (1000, 2**32 + 5), (65536, 2**64 - 2)]:
        key, pt = rb(32), rb(n)
        nonce = bytes(4) + struct.pack("<Q", counter)
        sealed = AESGCM(key).encrypt(nonce, pt, None) + struct.pack("<Q", counter)
        got = unhx(peer.ask("seal", hx(key), str(counter), hx(pt)))
        check(got == sealed, f"AES-GCM seal n={n} counter={counter}")
        check(unhx(peer.ask("open", hx(key), hx(sealed))) == pt, f"AES-GCM open n={n} counter={counter}")
        if n:
            bad = bytearray(sealed)
            bad[0] ^= 0x80
            check(peer.ask("open", hx(key), hx(bytes(bad))).startswith("error"), f"AES-GCM tamper n={n}")
    peer.close()
    print("ok primitives")


# ---------------------------------------------------------------- end-to-end handshake
# A controller written from the protocol's description and our labels drives
# our host's side of the handshake: the prologue, the SPAKE2 pairing as the
# pre-shared key, the intro in the last message, the key schedule, the sealed
# verdict and the sealed confirmation.
PROLOGUE_LABEL = b"quillet-e2e/1"
PAIRING_LABEL = b"quillet pairing/1"
SPAKE_ID_A, SPAKE_ID_B = b"quillet controller", b"quillet host"
CONTROL_LABEL, SAFETY_LABEL = b"quillet control", b"quillet safety code"


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def seal_body(key, counter, plaintext):
    nonce = bytes(4) + struct.pack("<Q", counter)
    return AESGCM(key).encrypt(nonce, plaintext, None) + struct.pack("<Q", counter)


def open_body(key, body):
    counter = struct.unpack("<Q", body[-8:])[0]
    return counter, AESGCM(key).decrypt(bytes(4) + struct.pack("<Q", counter), body[:-8], None)


def handshake_check(peer_path):
    import cbor2
    from dissononce.cipher.chachapoly import ChaChaPolyCipher
    from dissononce.dh.x25519.private import PrivateKey
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.hash.blake2s import Blake2sHash
    from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
    from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.handshakestate import HandshakeState
    from dissononce.processing.impl.symmetricstate import SymmetricState
    from dissononce.processing.modifiers.psk import PSKPatternModifier
    from spake2 import SPAKE2_A

    dh = X25519DH()
    host_secret, ctl_secret = bytes(range(100, 132)), bytes(range(1, 33))
    host_pub = dh.generate_keypair(PrivateKey(host_secret)).public.data
    ctl_keys = dh.generate_keypair(PrivateKey(ctl_secret))
    code, pairing_code = 123456, "482913"
    # [version, name, os, [fps, bitrate_kbps, max_short, adaptive, codec], audio, view]
    intro = cbor2.dumps([1, "py controller", "Linux", [30, 4000, 0, False, 0], True, [[0, 1080]]])

    def frame_body(frame):
        check(struct.unpack("<I", frame[:4])[0] == len(frame) - 4, "answer frame length")
        return frame[4:]

    def host_step(peer, cmd, data):
        answer, nxt, outcome = peer.ask(cmd, hx(data)).split()
        return (None if answer == "-" else cbor2.loads(frame_body(unhx(answer)))), nxt, outcome

    for pattern, typed_code, admitted, want in [
            (0, None, True, "accepted"), (1, None, True, "accepted"), (2, pairing_code, False, "accepted"),
            (2, "482914", False, "PairingFailed"), (1, None, False, "PairingRequired")]:
        case = f"handshake pattern={pattern} code={typed_code} admitted={admitted}"
        peer = Peer(peer_path)
        check(peer.ask("host", hx(host_secret), str(code), pairing_code,
                       hx(ctl_keys.public.data) if admitted else "-") == "ok", case + ": host")
        spake, pairing = None, None
        if pattern == 2:
            spake = SPAKE2_A(PAIRING_LABEL + struct.pack("<I", code) + typed_code.encode(), idA=SPAKE_ID_A, idB=SPAKE_ID_B)
            pairing = spake.start()
        prologue = PROLOGUE_LABEL + struct.pack("<I", pattern)
        if pairing:
            prologue += struct.pack("<I", len(pairing)) + pairing
        noise_pattern = {0: IKHandshakePattern(), 1: XXHandshakePattern(),
                         2: PSKPatternModifier(3).modify(XXHandshakePattern())}[pattern]
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
        hs.initialize(noise_pattern, True, prologue, s=ctl_keys,
                      rs=dh.create_public(host_pub) if pattern == 0 else None, psks=[bytes(32)] if pattern == 2 else None)
        msg = bytearray()
        hs.write_message(intro if pattern == 0 else b"", msg)
        init = {0: pattern, 2: bytes(msg)}
        if pairing:
            init[1] = pairing
        answer, nxt, outcome = host_step(peer, "init", cbor2.dumps(dict(sorted(init.items()))))
        if pattern == 2:
            hs._psks = [spake.finish(answer[1])]  # the pre-shared key is known only now
        payload = bytearray()
        result = hs.read_message(answer[2], payload)
        if pattern != 0:
            check(nxt == "await" and 3 not in answer, f"{case}: first answer has no verdict")
            msg = bytearray()
            result = hs.write_message(intro, msg)
            finish = cbor2.dumps([bytes(msg)])
            answer, nxt, outcome = host_step(peer, "finish", finish)
        if want == "PairingFailed":
            check(answer == {0: 2} and nxt == "failed", f"{case}: refused with PairingFailed ({answer})")
            peer.close()
            print("ok", case)
            continue
        check(result is not None, f"{case}: our Noise side finished")
        c1, c2 = result
        h = hs.symmetricstate.get_handshake_hash()
        counter, verdict = open_body(hkdf(h, c2._key, CONTROL_LABEL), answer[3])
        check(counter == 0, f"{case}: the verdict is the first message under its key")
        if want == "PairingRequired":
            check(cbor2.loads(verdict) == [1, 1] and nxt == "failed", f"{case}: verdict {cbor2.loads(verdict)}")
            peer.close()
            print("ok", case)
            continue
        check(cbor2.loads(verdict) == [1] and nxt == "accepted", f"{case}: verdict {cbor2.loads(verdict)} {nxt}")
        n = struct.unpack("<Q", hkdf(h, h, SAFETY_LABEL)[:8])[0] % 1000000
        safety, their_key = peer.ask("result").split()
        check(safety == f"{n // 1000:03d}-{n % 1000:03d}", f"{case}: safety code {safety}")
        check(unhx(their_key) == ctl_keys.public.data, f"{case}: the host learnt our key")
        confirmation = seal_body(hkdf(h, c1._key, CONTROL_LABEL), 0, b"\xa0")
        check(peer.ask("confirm", hx(confirmation)) == "ok", f"{case}: confirmation accepted")
        peer.close()
        print("ok", case)


def main():
    peer_path, what = sys.argv[1], sys.argv[2]
    {"noise": noise_check, "spake2": spake2_check, "primitives": primitives_check,
     "handshake": handshake_check}[what](peer_path)
    if failures:
        print(f"{len(failures)} check(s) failed")
        sys.exit(1)


if __name__ == "__main__":
    main()
