// The Go reference of the profile benchmark: what a typical peer does with
// a subscription, gopkg.in/yaml.v3 decoding into a map and encoding again.
// Prints the seconds of the round trip and the size of its output.
//
// Usage: profile_roundtrip FILE
package main

import (
	"fmt"
	"os"
	"time"

	"gopkg.in/yaml.v3"
)

func main() {
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		panic(err)
	}
	start := time.Now()
	var doc map[string]interface{}
	if err := yaml.Unmarshal(data, &doc); err != nil {
		panic(err)
	}
	doc["mixed-port"] = 7890
	doc["allow-lan"] = false
	out, err := yaml.Marshal(doc)
	if err != nil {
		panic(err)
	}
	fmt.Printf("%.6f %d\n", time.Since(start).Seconds(), len(out))
}
