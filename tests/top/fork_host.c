/* A server that forks: the parent uses the REST client and a ws:// player by host name, then
 * forks children that do the same and return from main.
 * Usage: fork_host PORT CHILDREN
 *   PORT      a management server on 127.0.0.1 (the REST requests ask it for the server
 *             information);
 *   CHILDREN  how many children are forked, one after the other.
 * The ws:// player opens ws://localhost:<a port bound here that accepts nothing>, so its name
 * is looked up and then refused. Each process prints
 *   "<who> rest code=<n> message=<text>"  (or "<who> rest none" when no outcome came)
 *   "<who> ws state=<name> reason=<text>" (the first state after OPENING, or OPENING)
 * and the parent "child <i> exited <code>" or "child <i> hung" (killed after a minute). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ks_client.h>
#include <ks_player.h>

static pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stateChanged = PTHREAD_COND_INITIALIZER;
static int lastState = -1;
static char lastReason[256];

static void onState(int state, const ks_player_result_t* result, void* data) {
    (void)data;
    if (state == OPENING) return;
    pthread_mutex_lock(&stateMutex);
    if (lastState == -1) {
        lastState = state;
        snprintf(lastReason, sizeof lastReason, "%s", result != NULL ? result->message : "");
    }
    pthread_cond_broadcast(&stateChanged);
    pthread_mutex_unlock(&stateMutex);
}

static void useRest(const char* who, int port) {
    ks_client_config_t config;
    memset(&config, 0, sizeof config);
    snprintf(config.host, sizeof config.host, "127.0.0.1");
    config.port = port;
    config.timeout_s = 30;
    ks_client_t* client = ks_client_context_new(&config);
    ks_asynch_result_t* result = ks_client_get_server_info(client);
    ks_result_t* outcome = ks_asynch_result_wait(result, 60000);
    if (outcome == NULL)
        printf("%s rest none\n", who);
    else
        printf("%s rest code=%d message=%s\n", who, outcome->code, outcome->message);
    fflush(stdout);
    ks_asynch_result_free(result);
    ks_client_logout(client);
}

static void useWebSocketPlayer(const char* who, int port) {
    pthread_mutex_lock(&stateMutex);
    lastState = -1;
    lastReason[0] = '\0';
    pthread_mutex_unlock(&stateMutex);

    ks_player_config_t config;
    memset(&config, 0, sizeof config);
    ks_player_callbacks_t callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.on_state_changed = onState;
    ks_player_context_t* player = ks_player_create(&config);
    ks_player_set_callbacks(player, &callbacks);
    char url[128];
    snprintf(url, sizeof url, "ws://localhost:%d/?objid=1&streamnum=0", port);
    if (!ks_player_open(player, url, 1.0f, NULL)) {
        printf("%s ws open refused\n", who);
        ks_player_destroy(player);
        return;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&stateMutex);
    while (lastState == -1 && pthread_cond_timedwait(&stateChanged, &stateMutex, &deadline) == 0) {
    }
    const int state = lastState == -1 ? OPENING : lastState;
    printf("%s ws state=%s reason=%s\n", who, ks_player_state_name(state), lastReason);
    fflush(stdout);
    pthread_mutex_unlock(&stateMutex);
    ks_player_destroy(player);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int port = atoi(argv[1]);
    const int children = atoi(argv[2]);

    /* Bound and never listening: a connection to it is refused. */
    int refusing = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (refusing < 0 || bind(refusing, (struct sockaddr*)&address, sizeof address) != 0 ||
        getsockname(refusing, (struct sockaddr*)&address, &length) != 0)
        return 2;
    const int wsPort = ntohs(address.sin_port);

    useRest("parent", port);
    useWebSocketPlayer("parent", wsPort);

    int failed = 0;
    for (int i = 1; i <= children; ++i) {
        pid_t child = fork();
        if (child < 0) return 2;
        if (child == 0) {
            char who[32];
            snprintf(who, sizeof who, "child %d", i);
            useRest(who, port);
            useWebSocketPlayer(who, wsPort);
            return 0; /* exit processing runs, as in any child that ends its work */
        }
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; waited < 600 && (done = waitpid(child, &status, WNOHANG)) == 0; ++waited)
            nanosleep(&(struct timespec){0, 100000000}, NULL);
        if (done == child) {
            printf("child %d exited %d\n", i, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
        } else {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            printf("child %d hung\n", i);
            failed = 1;
        }
        fflush(stdout);
    }
    close(refusing);
    return failed;
}
