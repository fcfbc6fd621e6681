// The reference figure for the IK handshake benchmark in bench/: the same
// handshake, both sides in one process, in Go's flynn/noise.
//
//	GO111MODULE=off GOPATH=/usr/share/gocode GOCACHE=/tmp/gocache \
//	  go test -bench IK quillet/link/crypto/testing/go_bench/flynn_ik_bench_test.go
package gobench

import (
	"testing"

	"github.com/flynn/noise"
)

func BenchmarkFlynnIKHandshake(b *testing.B) {
	cs := noise.NewCipherSuite(noise.DH25519, noise.CipherChaChaPoly, noise.HashBLAKE2s)
	controller, _ := cs.GenerateKeypair(nil)
	host, _ := cs.GenerateKeypair(nil)
	prologue := make([]byte, 17)
	for i := 0; i < b.N; i++ {
		ini, _ := noise.NewHandshakeState(noise.Config{CipherSuite: cs, Pattern: noise.HandshakeIK, Initiator: true,
			StaticKeypair: controller, PeerStatic: host.Public, Prologue: prologue})
		res, _ := noise.NewHandshakeState(noise.Config{CipherSuite: cs, Pattern: noise.HandshakeIK,
			StaticKeypair: host, Prologue: prologue})
		m1, _, _, _ := ini.WriteMessage(nil, nil)
		if _, _, _, err := res.ReadMessage(nil, m1); err != nil {
			b.Fatal(err)
		}
		m2, _, _, _ := res.WriteMessage(nil, nil)
		if _, _, _, err := ini.ReadMessage(nil, m2); err != nil {
			b.Fatal(err)
		}
	}
}
