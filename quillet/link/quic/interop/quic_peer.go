// A test peer on an independent QUIC stack (quic-go): exchanges a stream and
// a datagram with our endpoint, in either role, TLS 1.3 with ALPN, each side
// pinning the other's self-signed certificate by its SHA-256.
//
//	quic_peer server <alpn>            prints "PORT <port> FP <hex>", then "OK <client fp>"
//	quic_peer client <alpn> <port> <server fp>   prints "FP <hex>", then "OK"
package main

import (
	"bufio"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strconv"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var out = bufio.NewWriter(os.Stdout)

func say(format string, args ...interface{}) {
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
}

func die(err error) {
	say("ERROR %v", err)
	os.Exit(1)
}

func fingerprint(der []byte) string {
	sum := sha256.Sum256(der)
	return hex.EncodeToString(sum[:])
}

func makeCert() (tls.Certificate, string) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		die(err)
	}
	tmpl := x509.Certificate{
		SerialNumber: big.NewInt(1),
		DNSNames:     []string{"quillet"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	if err != nil {
		die(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, fingerprint(der)
}

func pinned(fp string) func([][]byte, [][]*x509.Certificate) error {
	return func(raw [][]byte, _ [][]*x509.Certificate) error {
		if len(raw) == 0 || fingerprint(raw[0]) != fp {
			return errors.New("certificate fingerprint mismatch")
		}
		return nil
	}
}

var quicConf = &quic.Config{
	EnableDatagrams: true,
	MaxIdleTimeout:  10 * time.Second,
	Versions:        []quic.VersionNumber{quic.Version1},
}

func main() {
	if len(os.Args) < 3 {
		die(errors.New("usage: quic_peer server <alpn> | client <alpn> <port> <fp>"))
	}
	ctx, cancel := context.WithTimeout(context.Background(), 20*time.Second)
	defer cancel()
	cert, fp := makeCert()
	alpn := os.Args[2]
	switch os.Args[1] {
	case "server":
		conf := &tls.Config{
			Certificates: []tls.Certificate{cert},
			NextProtos:   []string{alpn},
			ClientAuth:   tls.RequireAnyClientCert,
			MinVersion:   tls.VersionTLS13,
		}
		ln, err := quic.ListenAddr("127.0.0.1:0", conf, quicConf)
		if err != nil {
			die(err)
		}
		say("PORT %d FP %s", ln.Addr().(*net.UDPAddr).Port, fp)
		conn, err := ln.Accept(ctx)
		if err != nil {
			die(err)
		}
		echo(ctx, conn)
		<-conn.Context().Done() // until the peer closes
		state := conn.ConnectionState().TLS
		if state.NegotiatedProtocol != alpn || len(state.PeerCertificates) == 0 {
			die(errors.New("no ALPN or no client certificate"))
		}
		say("OK %s", fingerprint(state.PeerCertificates[0].Raw))
	case "client":
		if len(os.Args) < 5 {
			die(errors.New("client needs <port> <fp>"))
		}
		port, _ := strconv.Atoi(os.Args[3])
		say("FP %s", fp)
		conf := &tls.Config{
			Certificates:          []tls.Certificate{cert},
			NextProtos:            []string{alpn},
			ServerName:            "quillet",
			InsecureSkipVerify:    true, // the pin below is the check
			VerifyPeerCertificate: pinned(os.Args[4]),
			MinVersion:            tls.VersionTLS13,
		}
		conn, err := quic.DialAddrContext(ctx, fmt.Sprintf("127.0.0.1:%d", port), conf, quicConf)
		if err != nil {
			die(err)
		}
		ping(ctx, conn)
		conn.CloseWithError(0, "closed")
		say("OK")
	default:
		die(errors.New("unknown role"))
	}
}

// The server side: reads a stream, answers "echo:" and the bytes on a
// stream of its own, returns a datagram.
func echo(ctx context.Context, conn quic.Connection) {
	rs, err := conn.AcceptUniStream(ctx)
	if err != nil {
		die(err)
	}
	data, err := io.ReadAll(rs)
	if err != nil {
		die(err)
	}
	ss, err := conn.OpenUniStreamSync(ctx)
	if err != nil {
		die(err)
	}
	if _, err := ss.Write(append([]byte("echo:"), data...)); err != nil {
		die(err)
	}
	ss.Close()
	msg, err := conn.ReceiveMessage()
	if err != nil {
		die(err)
	}
	if err := conn.SendMessage(msg); err != nil {
		die(err)
	}
}

// The client side of the same exchange.
func ping(ctx context.Context, conn quic.Connection) {
	ss, err := conn.OpenUniStreamSync(ctx)
	if err != nil {
		die(err)
	}
	ss.Write([]byte("hello from quic-go"))
	ss.Close()
	rs, err := conn.AcceptUniStream(ctx)
	if err != nil {
		die(err)
	}
	data, err := io.ReadAll(rs)
	if err != nil {
		die(err)
	}
	if string(data) != "echo:hello from quic-go" {
		die(fmt.Errorf("unexpected answer %q", data))
	}
	if err := conn.SendMessage([]byte("datagram from quic-go")); err != nil {
		die(err)
	}
	msg, err := conn.ReceiveMessage()
	if err != nil {
		die(err)
	}
	if string(msg) != "datagram from quic-go" {
		die(fmt.Errorf("unexpected datagram %q", msg))
	}
}
