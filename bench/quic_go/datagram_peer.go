// A quic-go sender and receiver in one process, over loopback: the sender
// sends 1,000-byte datagrams for the given number of seconds (quic-go's send
// waits for room in its queue, so it never overruns it), the receiver counts
// them. The figure the endpoint's datagram benchmark is compared with.
//
//	datagram_peer <seconds>    prints "DELIVERED <n> SENT <n> SECONDS <s>"
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"fmt"
	"math/big"
	"os"
	"strconv"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func check(err error) {
	if err != nil {
		fmt.Printf("ERROR %v\n", err)
		os.Exit(1)
	}
}

func main() {
	seconds, err := strconv.ParseFloat(os.Args[1], 64)
	check(err)
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	check(err)
	tmpl := x509.Certificate{SerialNumber: big.NewInt(1), DNSNames: []string{"bench"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour)}
	der, err := x509.CreateCertificate(rand.Reader, &tmpl, &tmpl, &key.PublicKey, key)
	check(err)
	conf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 10 * time.Second,
		Versions: []quic.VersionNumber{quic.Version1}}
	server := &tls.Config{Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
		NextProtos: []string{"bench/1"}}
	ln, err := quic.ListenAddr("127.0.0.1:0", server, conf)
	check(err)

	var delivered atomic.Int64
	go func() {
		conn, err := ln.Accept(context.Background())
		check(err)
		for {
			if _, err := conn.ReceiveMessage(); err != nil {
				return
			}
			delivered.Add(1)
		}
	}()

	client := &tls.Config{NextProtos: []string{"bench/1"}, InsecureSkipVerify: true}
	conn, err := quic.DialAddr(ln.Addr().String(), client, conf)
	check(err)
	payload := make([]byte, 1000)
	sent := 0
	start := time.Now()
	for time.Since(start).Seconds() < seconds {
		check(conn.SendMessage(payload))
		sent++
	}
	took := time.Since(start).Seconds()
	time.Sleep(100 * time.Millisecond) // what is on its way arrives
	fmt.Printf("DELIVERED %d SENT %d SECONDS %f\n", delivered.Load(), sent, took)
	conn.CloseWithError(0, "")
}
