// A peer of the agent's local connection for tests, written with the standard library
// only. It speaks the typed-record stream as Go's encoding/gob does: it reads
// QuerySample records and prints each as one JSON line, and sends MetricAgentData
// records read from a file of JSON lines.
//
//	-listen PATH [-send FILE] [-out FILE]   accept connections on a Unix socket, one after another
//	-dial PATH -send FILE [-out FILE]       dial, send, then read samples until the end
//	-repeat DURATION                        with -listen or -dial: send the records again at that interval
//	-decode FILE                            print the samples of a stream in a file
//	-encode-data FILE -send FILE            write the records of -send as a stream to a file
//	-decode-data FILE                       print the MetricAgentData records of a stream file
//
// Sample lines are encoding/json of the QuerySample type below: field names as in the
// record, byte slices (Text, the values of Internal) in base64, absent slices, maps and
// pointers as null. Decode errors go to stderr as "decode error: ..." and end the
// connection; the listener then waits for the next one.
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"path/filepath"
	"sync"
	"time"
)

// RuleResult, ExplainError and QuerySample hold every field of the sample record.
type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int64
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

// printer writes one JSON line per sample and flushes it at once, so that a test
// reading the output sees each sample as soon as it arrived.
type printer struct {
	mu sync.Mutex
	w  *bufio.Writer
}

func (p *printer) print(s *QuerySample) {
	var b []byte
	buf := &jsonBuf{}
	enc := json.NewEncoder(buf)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(s); err != nil {
		fmt.Fprintln(os.Stderr, "json error:", err)
		return
	}
	b = buf.b
	p.mu.Lock()
	defer p.mu.Unlock()
	p.w.Write(b)
	p.w.Flush()
}

type jsonBuf struct{ b []byte }

func (j *jsonBuf) Write(p []byte) (int, error) { j.b = append(j.b, p...); return len(p), nil }

func readRecords(path string) ([]MetricAgentData, error) {
	if path == "" {
		return nil, nil
	}
	f, err := os.Open(path)
	if err != nil {
		return nil, err
	}
	defer f.Close()
	var out []MetricAgentData
	dec := json.NewDecoder(f)
	for {
		var r MetricAgentData
		if err := dec.Decode(&r); err == io.EOF {
			return out, nil
		} else if err != nil {
			return nil, err
		}
		out = append(out, r)
	}
}

// decodeSamples prints every sample of r until the end or an error.
func decodeSamples(r io.Reader, p *printer) error {
	dec := gob.NewDecoder(r)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err != nil {
			if errors.Is(err, io.EOF) {
				return nil
			}
			return err
		}
		p.print(&s)
	}
}

func send(w io.Writer, recs []MetricAgentData) error {
	return sendWith(gob.NewEncoder(w), recs)
}

func sendWith(enc *gob.Encoder, recs []MetricAgentData) error {
	for i := range recs {
		if err := enc.Encode(&recs[i]); err != nil {
			return err
		}
	}
	return nil
}

// repeat, when positive, sends the records again at that interval for as long as the
// connection lasts, the way a metrics agent refreshes its view of the server.
var repeat time.Duration

// serve sends the records and reads samples on one connection at the same time.
func serve(c net.Conn, recs []MetricAgentData, p *printer) {
	defer c.Close()
	done := make(chan struct{})
	defer close(done)
	go func() {
		enc := gob.NewEncoder(c)
		for {
			if err := sendWith(enc, recs); err != nil {
				fmt.Fprintln(os.Stderr, "send error:", err)
				return
			}
			if repeat <= 0 {
				return
			}
			select {
			case <-done:
				return
			case <-time.After(repeat):
			}
		}
	}()
	if err := decodeSamples(c, p); err != nil {
		fmt.Fprintln(os.Stderr, "decode error:", err)
	}
}

func main() {
	listen := flag.String("listen", "", "Unix socket path to listen on")
	dial := flag.String("dial", "", "Unix socket path to dial")
	sendFile := flag.String("send", "", "file of MetricAgentData records as JSON lines")
	outFile := flag.String("out", "", "write sample JSON lines here instead of stdout")
	decodeFile := flag.String("decode", "", "print the samples of a stream file")
	decodeData := flag.String("decode-data", "", "print the MetricAgentData records of a stream file")
	encodeData := flag.String("encode-data", "", "write the -send records as a stream to this file")
	dialWait := flag.Duration("dial-wait", 10*time.Second, "how long to retry dialing")
	flag.DurationVar(&repeat, "repeat", 0, "send the -send records again at this interval while connected")
	flag.Parse()

	recs, err := readRecords(*sendFile)
	if err != nil {
		fmt.Fprintln(os.Stderr, "reading records:", err)
		os.Exit(2)
	}
	out := os.Stdout
	if *outFile != "" {
		if out, err = os.Create(*outFile); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
	}
	p := &printer{w: bufio.NewWriter(out)}

	switch {
	case *decodeFile != "":
		f, err := os.Open(*decodeFile)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		if err := decodeSamples(f, p); err != nil {
			fmt.Fprintln(os.Stderr, "decode error:", err)
			os.Exit(1)
		}
	case *decodeData != "":
		f, err := os.Open(*decodeData)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		dec := gob.NewDecoder(f)
		w := bufio.NewWriter(out)
		for {
			var r MetricAgentData
			if err := dec.Decode(&r); err != nil {
				w.Flush()
				if errors.Is(err, io.EOF) {
					break
				}
				fmt.Fprintln(os.Stderr, "decode error:", err)
				os.Exit(1)
			}
			b, _ := json.Marshal(&r)
			w.Write(append(b, '\n'))
		}
	case *encodeData != "":
		f, err := os.Create(*encodeData)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		if err := send(f, recs); err != nil {
			fmt.Fprintln(os.Stderr, "encode error:", err)
			os.Exit(1)
		}
		if err := f.Close(); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case *listen != "":
		os.MkdirAll(filepath.Dir(*listen), 0o700)
		os.Remove(*listen)
		l, err := net.Listen("unix", *listen)
		if err != nil {
			fmt.Fprintln(os.Stderr, "listen error:", err)
			os.Exit(2)
		}
		fmt.Fprintln(os.Stderr, "listening on", *listen)
		for {
			c, err := l.Accept()
			if err != nil {
				fmt.Fprintln(os.Stderr, "accept error:", err)
				os.Exit(1)
			}
			fmt.Fprintln(os.Stderr, "accepted a connection")
			serve(c, recs, p)
		}
	case *dial != "":
		var c net.Conn
		deadline := time.Now().Add(*dialWait)
		for {
			c, err = net.Dial("unix", *dial)
			if err == nil || time.Now().After(deadline) {
				break
			}
			time.Sleep(50 * time.Millisecond)
		}
		if err != nil {
			fmt.Fprintln(os.Stderr, "dial error:", err)
			os.Exit(2)
		}
		serve(c, recs, p)
	default:
		flag.Usage()
		os.Exit(2)
	}
}
