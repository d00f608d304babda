// Command webhookclient posts TokenReviews the way the cluster's API server
// calls a token-authentication webhook, and prints what happened as JSON.
//
// Its transport is set up as the API server's webhook client sets up its
// own: Go's net/http with golang.org/x/net/http2 over TLS, 30 s per request,
// HTTP/2 health pings after 30 s without a read (15 s to answer), at most 25
// idle connections per host. Each review is retried as the API server
// retries a webhook call: exponential backoff from 500 ms, factor 1.5,
// jitter 0.2, 5 tries in all, when the connection was reset, when the HTTP/2
// connection was lost, on 429, on a 5xx other than 503, and on any other
// failed answer that carries Retry-After; never on EOF, a refused
// connection, or 503 without Retry-After. (The HTTP/2 transport itself
// replays, on a new connection, a request that a GOAWAY or a refused stream
// shows the server never processed.)
//
//	webhookclient -url https://127.0.0.1:8443/authenticate -ca ca.crt \
//	  -token "$TOKEN" -user sso:dev1 -count 1000 -workers 8 -api-version v1
//
// With -order in-order every worker sends to the first target until a
// connection to it is refused, then all move on to the next, wrapping
// around the list (so that repeated rollouts of two instances go A, B, A
// again); a review that finds every target refusing in turn fails.
//
// SIGINT or SIGTERM stops sending new reviews: those in flight finish and
// the summary is written as usual. With -progress-file, the counters (sent,
// ok, failed, failovers, and the target in use) are rewritten there as JSON
// ten times a second, for a caller that waits for progress.
//
// A review counts as ok when it is answered 200 with a TokenReview of the
// version sent whose status is authenticated for the expected user (-user),
// or, with -unauthenticated, not authenticated. The summary on standard
// output:
//
//	{"sent": n, "ok": n, "failed": n, "retried": n, "failovers": n,
//	 "errors": {"text": n}, "retried_errors": {"text": n},
//	 "statuses": {"200": n}, "protocols": {"HTTP/2.0": n}, "seconds": s}
//
// "errors" are the reasons of failed reviews, "retried_errors" those of
// tries that were retried, "statuses" every answer received (retried ones
// included). Exit status 0 once the summary is written, whatever the
// reviews' outcome; 2 for bad flags.
//
// Built with Debian's golang-go and golang-golang-x-net-dev in GOPATH mode
// (GO111MODULE=off, GOPATH including /usr/share/gocode).
package main

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"net/url"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"golang.org/x/net/http2"
)

type listFlag []string

func (l *listFlag) String() string     { return strings.Join(*l, ",") }
func (l *listFlag) Set(v string) error { *l = append(*l, v); return nil }

type options struct {
	urls            []string
	inOrder         bool
	tokens          []string
	user            string
	unauthenticated bool
	count           int64
	duration        time.Duration
	workers         int
	apiVersion      string
	verbose         bool
	progressFile    string
}

// The API server's backoff for webhook calls.
const (
	backoffInitial = 500 * time.Millisecond
	backoffFactor  = 1.5
	backoffJitter  = 0.2
	backoffSteps   = 5
)

type summary struct {
	mu            sync.Mutex
	Sent          int64            `json:"sent"`
	OK            int64            `json:"ok"`
	Failed        int64            `json:"failed"`
	Retried       int64            `json:"retried"`
	Failovers     int64            `json:"failovers"`
	Errors        map[string]int64 `json:"errors"`
	RetriedErrors map[string]int64 `json:"retried_errors"`
	Statuses      map[string]int64 `json:"statuses"`
	Protocols     map[string]int64 `json:"protocols"`
	Seconds       float64          `json:"seconds"`
}

func (s *summary) add(f func()) {
	s.mu.Lock()
	defer s.mu.Unlock()
	f()
}

// newTransport sets up the transport as the API server's webhook client
// does: HTTP/2 when the server offers it (or HTTP/1.1 alone when forced),
// with the health pings of its HTTP/2 connections.
func newTransport(caFile, protocol string, readIdle, pingTimeout time.Duration) (*http.Transport, error) {
	tlsConfig := &tls.Config{MinVersion: tls.VersionTLS12}
	if caFile != "" {
		pem, err := os.ReadFile(caFile)
		if err != nil {
			return nil, err
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pem) {
			return nil, fmt.Errorf("no certificate in %s", caFile)
		}
		tlsConfig.RootCAs = pool
	}
	t := &http.Transport{
		TLSClientConfig:     tlsConfig,
		DialContext:         (&net.Dialer{Timeout: 30 * time.Second, KeepAlive: 30 * time.Second}).DialContext,
		TLSHandshakeTimeout: 10 * time.Second,
		MaxIdleConnsPerHost: 25,
		IdleConnTimeout:     90 * time.Second,
	}
	switch protocol {
	case "h2":
		t2, err := http2.ConfigureTransports(t)
		if err != nil {
			return nil, err
		}
		t2.ReadIdleTimeout = readIdle
		t2.PingTimeout = pingTimeout
	case "http/1.1":
		tlsConfig.NextProtos = []string{"http/1.1"}
		t.TLSNextProto = map[string]func(string, *tls.Conn) http.RoundTripper{}
	default:
		return nil, fmt.Errorf("unknown protocol %q: want h2 or http/1.1", protocol)
	}
	return t, nil
}

// reviewBody is what the API server posts: the members in its order, the
// status empty.
func reviewBody(apiVersion, token string) []byte {
	b, _ := json.Marshal(map[string]interface{}{"token": token})
	return []byte(`{"kind":"TokenReview","apiVersion":"authentication.k8s.io/` + apiVersion +
		`","metadata":{"creationTimestamp":null},"spec":` + string(b) + `,"status":{"user":{}}}`)
}

// errText is an error's text without the request's method and URL, so that
// the same failure on several targets counts once.
func errText(err error) string {
	var u *url.Error
	if errors.As(err, &u) {
		return u.Err.Error()
	}
	return err.Error()
}

func isConnectionReset(err error) bool {
	return errors.Is(err, syscall.ECONNRESET) || strings.Contains(err.Error(), "connection reset by peer")
}

func isConnectionRefused(err error) bool {
	return errors.Is(err, syscall.ECONNREFUSED) || strings.Contains(err.Error(), "connection refused")
}

// A try's outcome: done (ok or not), or to be retried.
type outcome struct {
	ok      bool
	retry   bool
	refused bool // the connection was refused
	text    string
}

func judge(opts *options, resp *http.Response, body []byte) outcome {
	status := resp.StatusCode
	if status != http.StatusOK {
		text := fmt.Sprintf("status %d", status)
		retryAfter := resp.Header.Get("Retry-After") != ""
		if retryAfter {
			text += " with Retry-After"
		}
		retry := status == http.StatusTooManyRequests || (status >= 500 && status != http.StatusServiceUnavailable) ||
			retryAfter
		return outcome{retry: retry, text: text}
	}
	var review struct {
		Kind       string `json:"kind"`
		APIVersion string `json:"apiVersion"`
		Status     struct {
			Authenticated bool   `json:"authenticated"`
			Error         string `json:"error"`
			User          struct {
				Username string `json:"username"`
			} `json:"user"`
		} `json:"status"`
	}
	if err := json.Unmarshal(body, &review); err != nil {
		return outcome{text: "answer not a review: " + err.Error()}
	}
	if review.Kind != "TokenReview" || review.APIVersion != "authentication.k8s.io/"+opts.apiVersion {
		return outcome{text: fmt.Sprintf("answer of kind %q, apiVersion %q", review.Kind, review.APIVersion)}
	}
	if review.Status.Error != "" {
		return outcome{text: "status.error: " + review.Status.Error}
	}
	if opts.unauthenticated {
		if review.Status.Authenticated {
			return outcome{text: "authenticated as " + review.Status.User.Username}
		}
		return outcome{ok: true}
	}
	if !review.Status.Authenticated {
		return outcome{text: "not authenticated"}
	}
	if opts.user != "" && review.Status.User.Username != opts.user {
		return outcome{text: "authenticated as " + review.Status.User.Username}
	}
	return outcome{ok: true}
}

type client struct {
	opts    *options
	http    *http.Client
	sum     *summary
	next    uint64 // round-robin position
	current int64  // in order: the target in use
	start   time.Time
}

func (c *client) target() (int, string) {
	if c.opts.inOrder {
		i := int(atomic.LoadInt64(&c.current))
		return i, c.opts.urls[i]
	}
	i := int(atomic.AddUint64(&c.next, 1)-1) % len(c.opts.urls)
	return i, c.opts.urls[i]
}

func (c *client) try(target string, body []byte) outcome {
	req, err := http.NewRequest(http.MethodPost, target, bytes.NewReader(body))
	if err != nil {
		return outcome{text: err.Error()}
	}
	req.Header.Set("Content-Type", "application/json")
	req.Header.Set("Accept", "application/json, */*")
	resp, err := c.http.Do(req)
	if err != nil {
		retry := isConnectionReset(err) || strings.Contains(err.Error(), "http2: client connection lost")
		return outcome{retry: retry, refused: isConnectionRefused(err), text: errText(err)}
	}
	data, err := io.ReadAll(resp.Body)
	resp.Body.Close()
	c.sum.add(func() {
		c.sum.Statuses[strconv.Itoa(resp.StatusCode)]++
		c.sum.Protocols[resp.Proto]++
	})
	if err != nil {
		retry := isConnectionReset(err) || strings.Contains(err.Error(), "http2: client connection lost")
		return outcome{retry: retry, text: errText(err)}
	}
	return judge(c.opts, resp, data)
}

func (c *client) logf(format string, args ...interface{}) {
	if c.opts.verbose {
		// The wall clock, as the service's log lines have it.
		fmt.Fprintf(os.Stderr, "%s "+format+"\n", append([]interface{}{time.Now().Format("15:04:05.000000")}, args...)...)
	}
}

// writeProgress replaces the progress file with the counters so far.
func (c *client) writeProgress() {
	var data []byte
	c.sum.add(func() {
		data, _ = json.Marshal(map[string]int64{"sent": c.sum.Sent, "ok": c.sum.OK, "failed": c.sum.Failed,
			"failovers": c.sum.Failovers, "target": atomic.LoadInt64(&c.current)})
	})
	tmp := c.opts.progressFile + ".tmp"
	if err := os.WriteFile(tmp, data, 0o644); err == nil {
		os.Rename(tmp, c.opts.progressFile)
	}
}

// review sends one review with the API server's retries; in order, a
// refused connection moves every worker on to the next target and the
// review is sent there.
func (c *client) review(token string) {
	body := reviewBody(c.opts.apiVersion, token)
	delay := backoffInitial
	var last outcome
	failovers := 0 // in order: targets that refused this review in turn
	var target string
	for step := 1; ; step++ {
		var index int
		index, target = c.target()
		last = c.try(target, body)
		if last.refused && c.opts.inOrder && failovers+1 < len(c.opts.urls) {
			atomic.CompareAndSwapInt64(&c.current, int64(index), int64((index+1)%len(c.opts.urls)))
			c.logf("%s refused (%s): on to the next target", target, last.text)
			c.sum.add(func() { c.sum.Failovers++ })
			failovers++
			step--
			continue
		}
		if last.ok || !last.retry || step == backoffSteps {
			break
		}
		c.logf("retrying after: %s (%s)", last.text, target)
		text := last.text
		c.sum.add(func() {
			c.sum.Retried++
			c.sum.RetriedErrors[text]++
		})
		time.Sleep(delay + time.Duration(rand.Float64()*backoffJitter*float64(delay)))
		delay = time.Duration(float64(delay) * backoffFactor)
	}
	if !last.ok {
		c.logf("failed: %s (%s)", last.text, target)
	}
	c.sum.add(func() {
		if last.ok {
			c.sum.OK++
		} else {
			c.sum.Failed++
			c.sum.Errors[last.text]++
		}
	})
}

func main() {
	var opts options
	var urls, tokens listFlag
	flag.Var(&urls, "url", "target URL (repeat for several)")
	flag.Var(&tokens, "token", "bearer token (repeat for several; used in turn)")
	order := flag.String("order", "round-robin", "round-robin, or in-order: each target until it refuses a connection")
	caFile := flag.String("ca", "", "PEM file of the CA to trust (default: the system's roots)")
	protocol := flag.String("protocol", "h2", "h2 (HTTP/2 when offered) or http/1.1 (forced)")
	flag.StringVar(&opts.user, "user", "", "expected user name of accepted reviews (default: any)")
	flag.BoolVar(&opts.unauthenticated, "unauthenticated", false, "expect every review refused")
	flag.Int64Var(&opts.count, "count", 100, "reviews to send (unless -duration)")
	flag.DurationVar(&opts.duration, "duration", 0, "send reviews for this long instead of -count")
	flag.IntVar(&opts.workers, "workers", 8, "reviews in flight at once")
	flag.StringVar(&opts.apiVersion, "api-version", "v1beta1", "TokenReview version: v1beta1 or v1")
	flag.BoolVar(&opts.verbose, "verbose", false, "log every retry and failure on standard error")
	flag.StringVar(&opts.progressFile, "progress-file", "", "rewrite the counters as JSON in this file 10 times a second")
	timeout := flag.Duration("timeout", 30*time.Second, "time limit of one request")
	readIdle := flag.Duration("read-idle-timeout", 30*time.Second, "HTTP/2: ping after this long without a read")
	pingTimeout := flag.Duration("ping-timeout", 15*time.Second, "HTTP/2: close when a ping is not answered in this")
	flag.Parse()

	opts.urls, opts.tokens, opts.inOrder = urls, tokens, *order == "in-order"
	bad := func(format string, args ...interface{}) {
		fmt.Fprintf(os.Stderr, "webhookclient: "+format+"\n", args...)
		os.Exit(2)
	}
	if len(opts.urls) == 0 || len(opts.tokens) == 0 {
		bad("at least one -url and one -token are needed")
	}
	if *order != "round-robin" && *order != "in-order" {
		bad("unknown -order %q", *order)
	}
	if opts.apiVersion != "v1beta1" && opts.apiVersion != "v1" {
		bad("unknown -api-version %q", opts.apiVersion)
	}
	if opts.workers < 1 {
		bad("-workers must be at least 1")
	}
	transport, err := newTransport(*caFile, *protocol, *readIdle, *pingTimeout)
	if err != nil {
		bad("%v", err)
	}

	sum := &summary{Errors: map[string]int64{}, RetriedErrors: map[string]int64{}, Statuses: map[string]int64{},
		Protocols: map[string]int64{}}
	c := &client{opts: &opts, http: &http.Client{Transport: transport, Timeout: *timeout}, sum: sum,
		start: time.Now()}
	deadline := c.start.Add(opts.duration)
	var issued int64
	var stopped int32
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, os.Interrupt, syscall.SIGTERM)
	go func() {
		<-signals
		atomic.StoreInt32(&stopped, 1)
	}()
	done := make(chan struct{})
	if opts.progressFile != "" {
		go func() {
			tick := time.NewTicker(100 * time.Millisecond)
			defer tick.Stop()
			for {
				select {
				case <-done:
					return
				case <-tick.C:
					c.writeProgress()
				}
			}
		}()
	}
	var wg sync.WaitGroup
	for w := 0; w < opts.workers; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for {
				n := atomic.AddInt64(&issued, 1) - 1
				if atomic.LoadInt32(&stopped) != 0 {
					return
				}
				if opts.duration > 0 {
					if !time.Now().Before(deadline) {
						return
					}
				} else if n >= opts.count {
					return
				}
				sum.add(func() { sum.Sent++ })
				c.review(opts.tokens[int(n)%len(opts.tokens)])
			}
		}()
	}
	wg.Wait()
	close(done)
	if opts.progressFile != "" {
		c.writeProgress()
	}
	sum.Seconds = time.Since(c.start).Seconds()
	out, _ := json.Marshal(sum)
	fmt.Println(string(out))
}
