// yamlcheck reads a YAML file the way the proxy core's decoder does
// (gopkg.in/yaml.v3 into untyped values: aliases and merge keys resolved,
// duplicate keys refused) and prints the value as JSON in which every
// non-text scalar carries its type, so that a string "0123" and a number
// 0123 never compare equal. On a decoding error it prints "ERROR: " and the
// decoder's message and exits with status 1. With -each it reads many files
// in one run (see main).
package main

import (
	"encoding/json"
	"fmt"
	"math"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"

	"gopkg.in/yaml.v3"
)

func canon(v interface{}) interface{} {
	switch x := v.(type) {
	case nil, bool, string:
		return x
	case int:
		return map[string]string{"!!int": strconv.Itoa(x)}
	case int64:
		return map[string]string{"!!int": strconv.FormatInt(x, 10)}
	case uint64:
		return map[string]string{"!!int": strconv.FormatUint(x, 10)}
	case float64:
		switch {
		case math.IsNaN(x):
			return map[string]interface{}{"!!float": "NaN"}
		case math.IsInf(x, 1):
			return map[string]interface{}{"!!float": "+Inf"}
		case math.IsInf(x, -1):
			return map[string]interface{}{"!!float": "-Inf"}
		}
		return map[string]interface{}{"!!float": x}
	case time.Time:
		return map[string]string{"!!timestamp": x.Format(time.RFC3339Nano)}
	case []interface{}:
		out := make([]interface{}, len(x))
		for i, e := range x {
			out[i] = canon(e)
		}
		return out
	case map[string]interface{}:
		out := make(map[string]interface{}, len(x))
		for k, e := range x {
			out[k] = canon(e)
		}
		return out
	case map[interface{}]interface{}:
		out := make(map[string]interface{}, len(x))
		keys := make([]string, 0, len(x))
		for k, e := range x {
			name := fmt.Sprint(k)
			if _, ok := k.(string); !ok {
				name = fmt.Sprintf("%T:%v", k, k)
			}
			keys = append(keys, name)
			out[name] = canon(e)
		}
		sort.Strings(keys)
		return out
	default:
		return map[string]string{"?": fmt.Sprintf("%T:%v", x, x)}
	}
}

// read decodes one file into the JSON text of its value.
func read(name string) (string, error) {
	data, err := os.ReadFile(name)
	if err != nil {
		return "", err
	}
	var v interface{}
	if err := yaml.Unmarshal(data, &v); err != nil {
		return "", err
	}
	out, err := json.Marshal(canon(v))
	if err != nil {
		return "", err
	}
	return string(out), nil
}

func main() {
	// "-each FILE..." reads many files in one run: one line per file, the
	// JSON or "ERROR: " and the message on one line; the status is 0.
	if len(os.Args) >= 2 && os.Args[1] == "-each" {
		for _, name := range os.Args[2:] {
			out, err := read(name)
			if err != nil {
				fmt.Println("ERROR:", strings.ReplaceAll(err.Error(), "\n", " "))
				continue
			}
			fmt.Println(out)
		}
		return
	}
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: yamlcheck FILE | yamlcheck -each FILE...")
		os.Exit(2)
	}
	out, err := read(os.Args[1])
	if err != nil {
		fmt.Println("ERROR:", err)
		os.Exit(1)
	}
	fmt.Println(out)
}
