import QtQuick
import QtQuick.Templates as T
import QtTest
import Veyra.Widgets
import Veyra.Account
import Veyra.AccountTesting
import "DialogsTestKit.js" as Kit

Item {
    id: root
    width: 420
    height: 800

    OrderPagesFixture { id: fixture }
    Component { id: listPage; OrderListPage { width: root.width; height: root.height } }
    Component { id: detailPage; OrderDetailPage { width: root.width } }

    TestCase {
        id: test
        name: "OrdersPages"
        when: windowShown

        function order(extra) {
            const o = { trade_no: "T1", type: 1, total_amount: 1990, status: 1,
                        created_at: Math.floor(Date.now() / 1000) - 60, plan_id: 1,
                        commission_status: 0, commission_balance: 0, updated_at: 1 }
            for (const k in extra) o[k] = extra[k]
            return o
        }
        function item(name) {
            return Kit.find(T.Overlay.overlay, name) || Kit.find(root.Window.window.contentItem, name)
        }
        function under(parentItem, name) { return Kit.find(parentItem, name) }
        function sent(route) {
            return fixture.requests.filter(r => r.indexOf(route) === 0).length
        }

        function initTestCase() { DialogHost.registerWindow(root.Window.window) }
        function init() {
            fixture.signedIn = true
            fixture.clear()
        }

        function test_cardsOpenOneAtATimeCopyPayAndCancel() {
            fixture.answer("user/order/fetch", { data: [order({ trade_no: "A", status: 7 }),
                                                        order({ trade_no: "B" })] })
            fixture.answer("user/order/detail", { data: order({ trade_no: "A", status: 0 }) })
            fixture.answer("user/order/getPaymentMethod", { data: [{ id: 1, name: "card", payment: "c" }] })
            fixture.answer("user/order/check", { data: 0 })
            fixture.install()
            const page = createTemporaryObject(listPage, root)
            tryCompare(page.listModel, "phase", "orders")
            tryVerify(() => item("order_A") !== null)
            const cardA = item("order_A")
            const cardB = item("order_B")
            verify(/^[89]:[0-5][0-9]$/.test(under(cardA, "countdownChip").label))
            compare(under(cardA, "statusChip").label, "待支付")
            verify(under(cardB, "countdownChip") === null)

            mouseClick(under(cardA, "header"))
            compare(page.listModel.expandedTradeNo, "A")
            mouseClick(under(cardB, "header"))
            compare(page.listModel.expandedTradeNo, "B")
            mouseClick(under(cardB, "header"))
            compare(page.listModel.expandedTradeNo, "")
            mouseClick(under(cardA, "header"))
            tryVerify(() => under(cardA, "copyRow") !== null)
            tryVerify(() => under(cardA, "details").opacity === 1 && cardA.height === cardA.implicitHeight)
            verify(under(cardB, "payButton") === null)  // a paid order has no buttons

            mouseClick(under(cardA, "copyRow"))
            compare(fixture.clipboard, "A")
            compare(fixture.toasts, ["已复制到剪贴板"])

            // "立即付款" opens the sheet for the trade number; the list is not reloaded after.
            mouseClick(under(cardA, "payButton"))
            tryVerify(() => item("orderDetailPage") !== null)
            tryVerify(() => sent("user/order/detail?trade_no=A") === 1)
            tryVerify(() => item("toPayText") !== null)
            item("orderDetailPage").close()
            tryVerify(() => item("orderDetailPage") === null)
            compare(sent("user/order/fetch"), 1)

            // "取消订单": dismissing sends nothing; confirming sends the cancel and reloads.
            mouseClick(under(cardA, "cancelButton"))
            tryVerify(() => item("keepButton") !== null)
            mouseClick(item("keepButton"))
            tryVerify(() => item("keepButton") === null)
            wait(50)
            compare(sent("user/order/cancel"), 0)
            fixture.answer("user/order/cancel", { data: true })
            mouseClick(under(item("order_A"), "cancelButton"))
            tryVerify(() => item("confirmCancelButton") !== null)
            mouseClick(item("confirmCancelButton"))
            tryVerify(() => sent("user/order/fetch") === 2)
            compare(sent("user/order/cancel"), 1)
            compare(fixture.toasts[fixture.toasts.length - 1], "订单已取消")
        }

        function test_failedAnswerShowsTheFailureStateAndRetries() {
            fixture.answer("user/order/fetch", { data: [order({ trade_no: 123 })] })
            fixture.install()
            const page = createTemporaryObject(listPage, root)
            tryCompare(page.listModel, "phase", "failed")
            verify(item("failureText").text.indexOf("加载失败: ") === 0)
            verify(item("emptyOrders") === null)
            fixture.answer("user/order/fetch", { data: [] })
            mouseClick(item("retryButton"))
            tryCompare(page.listModel, "phase", "empty")
            compare(item("emptyOrders").text, "暂无订单记录")
            compare(sent("user/order/fetch"), 2)
        }

        function test_noSignInShowsNoOrdersAndSendsNothing() {
            fixture.signedIn = false
            fixture.install()
            const page = createTemporaryObject(listPage, root)
            tryCompare(page.listModel, "phase", "empty")
            verify(item("emptyOrders") !== null)
            compare(fixture.requests.length, 0)
        }

        function test_sheetOnItsOwnShowsTheSummaryAndChecksOut() {
            fixture.answer("user/order/detail", { data: order({ trade_no: "S", total_amount: 1800,
                                                                discount_amount: 200, balance_amount: 0 }) })
            fixture.answer("user/order/getPaymentMethod", { data: [
                { id: 3, name: "Alipay", payment: "a", handling_fee_percent: "1.5" },
                { id: 4, name: "card", payment: "c", handling_fee_percent: 0 }] })
            fixture.answer("user/order/check", { data: 0 })
            fixture.install()
            const sheet = createTemporaryObject(detailPage, root, { tradeNo: "S" })
            tryVerify(() => under(sheet, "toPayText") !== null)
            compare(under(sheet, "toPayText").text, "¥18.00")
            compare(under(under(sheet, "priceRow"), "value").text, "¥20.00")
            compare(under(under(sheet, "discountRow"), "value").text, "-¥2.00")
            verify(under(sheet, "balanceRow") === null)
            compare(under(sheet, "periodTypeText").text, "月付 · 新购")
            tryVerify(() => under(sheet, "method_3") !== null)
            compare(under(under(sheet, "method_3"), "feeText").text, "手续费 1.5%")
            verify(under(under(sheet, "method_4"), "feeText") === null)

            fixture.answer("user/order/checkout", { data: { type: 1, data: "ftp://x" } })
            mouseClick(under(sheet, "method_3"))
            tryVerify(() => fixture.toasts.length === 1)
            compare(fixture.toasts[0], "支付失败：无法打开支付链接")
            compare(fixture.opened.length, 0)
            let closes = 0
            sheet.closed.connect(() => ++closes)
            fixture.answer("user/order/checkout", { data: { type: 1, data: "https://127.0.0.1:9/pay" } })
            mouseClick(under(sheet, "method_4"))
            tryVerify(() => closes === 1)
            compare(fixture.opened, ["https://127.0.0.1:9/pay"])
            verify(fixture.requests.some(r => r.indexOf("user/order/checkout?trade_no=S&method=4 {\"method\":4,\"trade_no\":\"S\"}") === 0))
        }

        function test_sheetWithoutMethodsOffersClose() {
            fixture.answer("user/order/detail", { data: order({ trade_no: 7 }) })
            fixture.answer("user/order/getPaymentMethod", { data: null })
            fixture.install()
            const sheet = createTemporaryObject(detailPage, root, { tradeNo: "S" })
            tryVerify(() => under(sheet, "noMethodsText") !== null)
            compare(under(sheet, "noMethodsText").text, "获取支付方式失败")
            compare(under(sheet, "noOrderText").text, "无法获取订单信息")
            let closes = 0
            sheet.closed.connect(() => ++closes)
            mouseClick(under(sheet, "closeButton"))
            compare(closes, 1)
        }
        function test_paidOrderEndsInTheCelebrationAndTheDialog() {
            fixture.answer("user/order/detail", { data: order({ trade_no: "P", status: 0 }) })
            fixture.answer("user/order/getPaymentMethod", { data: [{ id: 1, name: "card", payment: "c" }] })
            fixture.answer("user/order/check", { data: 3 })
            fixture.install()
            const sheet = createTemporaryObject(detailPage, root, { tradeNo: "P" })
            tryVerify(() => item("dialogTitle") !== null, 8000)  // the 3 s poll, then the dialog
            compare(item("dialogTitle").text, "支付成功")
            compare(fixture.subscriptionChecks, 1)
            compare(item("dialogText").text, "您的订单已支付成功，服务已开通\n可能需要等待几分钟")
            verify(Kit.find(root.Window.window.contentItem, "celebrationLayer") !== null)
            compare(fixture.requests.filter(r => r.indexOf("user/order/check") === 0).length, 1)
            mouseClick(item("okButton"))
            tryVerify(() => item("dialogTitle") === null)
            tryVerify(() => Kit.find(root.Window.window.contentItem, "celebrationLayer") === null, 5000)
        }
    }
}
