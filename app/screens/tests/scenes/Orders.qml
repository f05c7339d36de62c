// The order list with a pending order opened (its countdown, buttons and details), a paid and a
// cancelled order; with the "sheet" property the payment sheet of the pending order is open.
import QtQuick
import Veyra.Widgets
import Veyra.Account
import Veyra.AccountTesting

Item {
    id: scene
    property bool sheet: false

    readonly property var plan: ({ id: 1, group_id: 1, transfer_enable: 100, name: "Basic 月度套餐（不限速，多设备同时在线）",
                                   created_at: 1, updated_at: 1 })
    function order(extra) {
        const o = { trade_no: "2024010100000001", type: 1, total_amount: 1990, status: 1,
                    created_at: 1700000000 - 200, plan_id: 1, commission_status: 0,
                    commission_balance: 0, updated_at: 1, plan: plan }
        for (const k in extra) o[k] = extra[k]
        return o
    }

    OrderPagesFixture {
        id: fixture
        wallMs: 1700000000 * 1000
        Component.onCompleted: {
            answer("user/order/fetch", { data: [
                order({ trade_no: "2024010100000001", status: 0 }),
                order({ trade_no: "2023121500000042", status: 3, paid_at: 1700000100, period: "year_price",
                        total_amount: 19900 }),
                order({ trade_no: "2023120100000007", status: 2, plan: null, type: 2 })] })
            answer("user/order/detail", { data: order({ status: 0, total_amount: 1800, discount_amount: 200,
                                                        balance_amount: 150 }) })
            answer("user/order/getPaymentMethod", { data: [
                { id: 1, name: "Alipay", payment: "a", handling_fee_percent: "1.5" },
                { id: 2, name: "WeChat", payment: "w", handling_fee_percent: 3 },
                { id: 3, name: "Stripe", payment: "s" },
                { id: 4, name: "USDT", payment: "u", handling_fee_percent: 0 }] })
            answer("user/order/check", { data: 0 })
            install()
            loader.active = true
        }
    }
    Loader {
        id: loader
        anchors.fill: parent
        active: false
        sourceComponent: OrderListPage {
            id: page
            Connections {
                target: page.listModel
                function onLoaded() {
                    page.listModel.toggle("2024010100000001")
                    if (scene.sheet)
                        page.openPayment("2024010100000001")
                }
            }
        }
    }
}
