// Runs Noise handshakes between the crypto_peer test program and
// github.com/flynn/noise, for IK, XX and XXpsk3, with each side as initiator,
// and checks that both agree on payloads, handshake hash, split keys and the
// peer's static key, and that an altered message fails.
//
// Usage: go run noise_check.go PEER
package main

import (
	"bufio"
	"bytes"
	"encoding/hex"
	"fmt"
	"os"
	"os/exec"
	"strings"

	"github.com/flynn/noise"
)

type peer struct {
	cmd *exec.Cmd
	in  *bufio.Writer
	out *bufio.Scanner
}

func startPeer(path string) *peer {
	cmd := exec.Command(path)
	stdin, _ := cmd.StdinPipe()
	stdout, _ := cmd.StdoutPipe()
	if err := cmd.Start(); err != nil {
		panic(err)
	}
	sc := bufio.NewScanner(stdout)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	return &peer{cmd, bufio.NewWriter(stdin), sc}
}

func (p *peer) ask(words ...string) string {
	fmt.Fprintln(p.in, strings.Join(words, " "))
	p.in.Flush()
	if !p.out.Scan() {
		return "error no answer"
	}
	return strings.TrimSpace(p.out.Text())
}

func (p *peer) close() {
	p.cmd.Process.Kill()
	p.cmd.Wait()
}

func hx(b []byte) string {
	if len(b) == 0 {
		return "-"
	}
	return hex.EncodeToString(b)
}

func unhx(s string) []byte {
	if s == "-" {
		return nil
	}
	b, err := hex.DecodeString(s)
	if err != nil {
		return []byte("not hex: " + s)
	}
	return b
}

func seq(seed byte) []byte {
	b := make([]byte, 32)
	for i := range b {
		b[i] = seed + byte(i)
	}
	return b
}

var failures int

func check(ok bool, what string) {
	if !ok {
		failures++
		fmt.Println("FAIL", what)
	}
}

func main() {
	peerPath := os.Args[1]
	suite := noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashBLAKE2s)
	keypair := func(seed byte) noise.DHKey {
		k, err := noise.DH25519.GenerateKeypair(bytes.NewReader(seq(seed)))
		if err != nil {
			panic(err)
		}
		return k
	}
	is, ie, rs, re := keypair(1), keypair(40), keypair(80), keypair(120)
	psk := seq(160)
	prologue := []byte("quillet-e2e/1\x00\x00\x00\x00")
	patterns := []struct {
		name string
		hp   noise.HandshakePattern
		n    int
		psk  bool
	}{{"IK", noise.HandshakeIK, 2, false}, {"XX", noise.HandshakeXX, 3, false}, {"XXpsk3", noise.HandshakeXX, 3, true}}

	for _, pt := range patterns {
		for _, weInitiate := range []bool{true, false} {
			for tamper := -1; tamper < pt.n; tamper++ {
				name := fmt.Sprintf("%s ours-initiator=%v tamper=%d", pt.name, weInitiate, tamper)
				cfg := noise.Config{CipherSuite: suite, Pattern: pt.hp, Initiator: !weInitiate, Prologue: prologue}
				var ourS, ourE noise.DHKey
				ourRS := "-"
				if weInitiate {
					ourS, ourE = is, ie
					cfg.StaticKeypair, cfg.EphemeralKeypair = rs, re
					if pt.name == "IK" {
						ourRS = hx(rs.Public)
					}
				} else {
					ourS, ourE = rs, re
					cfg.StaticKeypair, cfg.EphemeralKeypair = is, ie
					if pt.name == "IK" {
						cfg.PeerStatic = rs.Public
					}
				}
				ourPSK := "-"
				if pt.psk {
					cfg.PresharedKey, cfg.PresharedKeyPlacement = psk, 3
					ourPSK = hx(psk)
				}
				theirs, err := noise.NewHandshakeState(cfg)
				if err != nil {
					panic(err)
				}
				p := startPeer(peerPath)
				role := "responder"
				if weInitiate {
					role = "initiator"
				}
				check(p.ask("noise_init", pt.name, role, hx(ourS.Private), hx(ourE.Private), ourRS, ourPSK, hx(prologue)) == "ok", name+": init")
				var c1, c2 *noise.CipherState
				failedAt := -1
				for i := 0; i < pt.n && failedAt < 0; i++ {
					payload := []byte(fmt.Sprintf("payload %d of %s", i, pt.name))
					if (i%2 == 0) == weInitiate {
						msg := unhx(p.ask("noise_write", hx(payload)))
						if tamper == i {
							msg[len(msg)-1] ^= 1
						}
						got, a, b, err := theirs.ReadMessage(nil, msg)
						if err != nil {
							failedAt = i
							break
						}
						check(bytes.Equal(got, payload) || tamper == i, name+": payload read by flynn/noise")
						c1, c2 = a, b
					} else {
						msg, a, b, err := theirs.WriteMessage(nil, payload)
						if err != nil {
							panic(err)
						}
						c1, c2 = a, b
						if tamper == i {
							msg[len(msg)-1] ^= 1
						}
						got := p.ask("noise_read", hx(msg))
						if strings.HasPrefix(got, "error") {
							failedAt = i
							break
						}
						check(bytes.Equal(unhx(got), payload) || tamper == i, name+": payload read by ours")
					}
				}
				if tamper >= 0 {
					want := tamper
					if pt.name == "XX" && tamper == 0 {
						want = 1 // no tag on XX's first message: caught one step later
					}
					check(failedAt == want, fmt.Sprintf("%s: failed at %d", name, failedAt))
					p.close()
					continue
				}
				check(failedAt < 0 && c1 != nil, name+": handshake did not finish")
				result := strings.Fields(p.ask("noise_result"))
				p.close()
				if len(result) != 4 || c1 == nil {
					check(false, name+": no result")
					continue
				}
				check(bytes.Equal(unhx(result[0]), theirs.ChannelBinding()), name+": handshake hash")
				// The split keys are compared by what they encrypt.
				probe := []byte("split key probe")
				for k, cs := range []*noise.CipherState{c1, c2} {
					want, _ := cs.Encrypt(nil, nil, probe)
					mine := noise.CipherChaChaPoly.Cipher(*(*[32]byte)(unhx(result[1+k]))).Encrypt(nil, 0, nil, probe)
					check(bytes.Equal(want, mine), fmt.Sprintf("%s: split key %d", name, k+1))
				}
				wantRemote := is.Public
				if weInitiate {
					wantRemote = rs.Public
				}
				check(bytes.Equal(unhx(result[3]), wantRemote), name+": remote static")
				fmt.Println("ok", name)
			}
		}
	}
	if failures > 0 {
		fmt.Printf("%d check(s) failed\n", failures)
		os.Exit(1)
	}
}
