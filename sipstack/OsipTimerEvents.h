#pragma once

// Internal to the transaction layer. libosip2 exports the tests its timer walks run on each
// transaction, but no public header declares them: the layer runs them itself on the
// transactions whose deadline passed, so that a tick does not walk every transaction.

#include <osip2/osip.h>

extern "C" {
osip_event_t* __osip_ict_need_timer_a_event(osip_ict_t* ict, state_t state, int transactionid);
osip_event_t* __osip_ict_need_timer_b_event(osip_ict_t* ict, state_t state, int transactionid);
osip_event_t* __osip_ict_need_timer_d_event(osip_ict_t* ict, state_t state, int transactionid);
osip_event_t* __osip_ist_need_timer_g_event(osip_ist_t* ist, state_t state, int transactionid);
osip_event_t* __osip_ist_need_timer_h_event(osip_ist_t* ist, state_t state, int transactionid);
osip_event_t* __osip_ist_need_timer_i_event(osip_ist_t* ist, state_t state, int transactionid);
osip_event_t* __osip_nict_need_timer_e_event(osip_nict_t* nict, state_t state, int transactionid);
osip_event_t* __osip_nict_need_timer_f_event(osip_nict_t* nict, state_t state, int transactionid);
osip_event_t* __osip_nict_need_timer_k_event(osip_nict_t* nict, state_t state, int transactionid);
osip_event_t* __osip_nist_need_timer_j_event(osip_nist_t* nist, state_t state, int transactionid);
}
